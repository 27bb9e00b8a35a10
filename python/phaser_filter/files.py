"""Audio files through the phaser with libsndfile (python3-soundfile): the same bytes as
phaser-render writes for the same input file and settings."""
import functools
import glob
import os
import secrets

import soundfile

from . import _phaser

# The sample types read as integers at full range: libsndfile maps each of them as
# phaser-render reads it. Float and double files are read as they are stored; any
# other encoding as doubles.
_READ_AS = {"PCM_16": "int32", "PCM_24": "int32", "PCM_32": "int32", "PCM_S8": "int32", "PCM_U8": "int32",
            "FLOAT": "float32", "DOUBLE": "float64"}

# An input's own output format, as phaser-render chooses it: its own sample type when
# written losslessly at that precision, otherwise 16-bit.
_OWN_SUBTYPE = {"PCM_24": "PCM_24", "PCM_32": "PCM_32", "FLOAT": "FLOAT", "DOUBLE": "DOUBLE"}
SUBTYPES = ("PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE")
# Each one's significant bits and whether it is an integer, by which phaser-render picks the
# nearest format an output's type holds when it cannot hold the input's own.
_PRECISION = {"PCM_16": (16, True), "PCM_24": (24, True), "FLOAT": (24, False), "PCM_32": (32, True),
              "DOUBLE": (53, False)}

# libsndfile's command that leaves the peak chunk out of float files: it holds the
# second the file was written, so two renders of one input would differ in their bytes.
_SFC_SET_ADD_PEAK_CHUNK = 0x1050


def process_file(input, output, *, subtype=None, jobs=None, **settings):
    """Renders the audio file `input` through a phaser with `settings` into `output`, whose
    type follows its extension. `subtype`: PCM_16, PCM_24, PCM_32, FLOAT or DOUBLE; by
    default the input's own (16-bit for other encodings), or the nearest the output's type
    holds, as phaser-render chooses. The output appears only once it
    is complete. Returns a report: dict(frames, peak, clipped, input_clipped,
    input_not_a_number); `peak` is the largest magnitude computed (full scale 1.0),
    `clipped` the samples the output format saturated."""
    phaser = _phaser.Phaser(**settings)
    output = os.fspath(output)
    kind = _file_type(output)
    _refuse_the_input_as_output(input, output)
    with soundfile.SoundFile(input) as source:
        if source.channels > 2:
            raise ValueError(f"'{_name_of(input)}' has {source.channels} channels; only mono and stereo are supported")
        rate, channels = source.samplerate, source.channels
        subtype = _output_subtype(subtype, source.subtype, output, kind)
        audio = source.read(dtype=_READ_AS.get(source.subtype, "float64"), always_2d=True)
    values, input_clipped, input_nan = phaser._values(audio.T, rate, jobs)
    samples, clipped, peak = _phaser.file_samples(values, subtype)
    _write_whole(output, kind, samples, rate, channels, subtype)
    return dict(frames=len(samples), peak=peak, clipped=clipped, input_clipped=input_clipped,
                input_not_a_number=input_nan)


def _refuse_the_input_as_output(input, output):
    """As phaser-render refuses it: the output would replace the input, given by its path
    or as a file object open on it."""
    try:
        written = os.stat(output)
        read = os.stat(input) if isinstance(input, (str, bytes, os.PathLike)) else os.fstat(input.fileno())
    except (OSError, AttributeError, ValueError):  # no output yet, or an input in memory
        return
    if os.path.samestat(read, written):
        raise ValueError(f"the input and the output are the same file ('{output}')")


def _name_of(input):
    """A path as it was given; a file object by the name it was opened by, if any."""
    if isinstance(input, (str, bytes, os.PathLike)):
        return os.fsdecode(input)
    return getattr(input, "name", "the input")


def _file_type(path):
    kind = os.path.splitext(path)[1][1:].upper()
    if kind not in _file_types():
        raise ValueError(f"cannot tell the audio format of {path!r} from its extension (try .wav, .aiff or .flac)")
    return kind


def _output_subtype(asked, input_subtype, path, kind):
    """The subtype asked for, or the input's own; where `kind` cannot hold the input's own,
    the nearest it holds: the least precise that keeps all of its precision (of two, the
    one that is an integer as it is), else the most precise."""
    if asked is not None and asked not in SUBTYPES:
        raise ValueError(f"subtype must be one of {', '.join(SUBTYPES)}, not {asked!r}")
    held = [candidate for candidate in SUBTYPES if soundfile.check_format(kind, candidate)]
    if not held:
        lossy = " (phaser-render writes Ogg Vorbis, Opus and MP3)" if kind in ("OGG", "MP3") else ""
        raise ValueError(f"{path!r}: {kind} files hold none of {', '.join(SUBTYPES)}{lossy}")
    if asked is not None:
        if asked not in held:
            listed = " or ".join([", ".join(held[:-1]), held[-1]] if len(held) > 1 else held)
            raise ValueError(f"{path!r}: {kind} files hold {listed} samples, not {asked}")
        return asked
    wanted = _OWN_SUBTYPE.get(input_subtype, "PCM_16")
    if wanted in held:
        return wanted
    bits, integer = _PRECISION[wanted]
    keeping = [c for c in held if _PRECISION[c][0] >= bits]
    if not keeping:
        return max(held, key=lambda c: _PRECISION[c][0])
    return min(keeping, key=lambda c: (_PRECISION[c][0], _PRECISION[c][1] != integer))


def _write_whole(path, kind, samples, rate, channels, subtype):
    """Writes under a temporary name beside `path`, then moves it into place: a failure
    leaves no part-written file, and an existing one as it was."""
    temp = _new_temp_beside(path)
    try:
        with soundfile.SoundFile(temp, "w", rate, channels, subtype, format=kind) as sink:
            soundfile._snd.sf_command(sink._file, _SFC_SET_ADD_PEAK_CHUNK, soundfile._ffi.NULL, 0)
            sink.write(samples)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


@functools.lru_cache(maxsize=None)
def _file_types():
    """The file types libsndfile writes, asked once: asking takes a call per type."""
    return frozenset(soundfile.available_formats())


def _temp_beside(path, token):
    """The name of a file written for `path` before it is moved into place."""
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(folder, f".{name}.{token}.part")


def remove_part_written(path):
    """Removes what a writer of `path` that died (a killed process, a lost machine) left
    under a temporary name; for one that no one is writing still."""
    for temp in glob.glob(_temp_beside(glob.escape(os.path.abspath(path)), "[0-9a-f]" * 8)):
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass


def _new_temp_beside(path):
    """An empty file of a fresh name in `path`'s folder, made with the permissions the
    umask gives a new file."""
    while True:
        temp = _temp_beside(path, secrets.token_hex(4))
        try:
            os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return temp
        except FileExistsError:
            continue
