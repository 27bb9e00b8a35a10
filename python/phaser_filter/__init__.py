"""The Phaser Filter on numpy audio: four first-order all-pass stages with feedback whose
corner frequency sweeps exponentially, bit for bit as phaser-render computes it.

    import phaser_filter
    out = phaser_filter.process(audio, 44100, feedback=0.9, rate=0.5)

`audio` is 1-D (mono) or 2-D (channels, frames) with one or two channels, of float32,
float64, int16 or int32 samples (integers at their full scale); the result is float32 in
the shape given. The interpreter's lock is released while the phaser runs, and long audio
runs on every core (`jobs`) with the same bits whatever the jobs.
"""
from collections import namedtuple

from . import _phaser
from ._phaser import Phaser
from .files import process_file

__version__ = _phaser.version

Parameter = namedtuple("Parameter", "symbol name unit default lower upper")
Parameter.__doc__ = "One of the phaser's settings: its keyword, the module's name for it, unit, default, bounds."

#: The phaser's settings, in the module's order, from the module's own table.
PARAMETERS = tuple(Parameter(*row) for row in _phaser.parameters)

Preset = namedtuple("Preset", "name slug settings")
Preset.__doc__ = "A named setting: its name, its identifier, and every setting by keyword."

#: The named settings of the plug-ins' presets and the page's menu, from the same table:
#: Phaser(**PRESETS[n].settings).
PRESETS = tuple(Preset(*row) for row in _phaser.presets)


def process(audio, sample_rate, *, jobs=None, **settings):
    """`audio` through a fresh phaser with `settings` (keywords as in PARAMETERS; the rest
    at their defaults): float32 in the shape given. jobs: threads for long audio (None:
    every core); the result is the same bits whatever the jobs."""
    return Phaser(**settings)(audio, sample_rate, jobs=jobs)


__all__ = ["Phaser", "process", "process_file", "PARAMETERS", "Parameter", "PRESETS", "Preset", "__version__"]
