// phaser-render: runs an audio file, or the built-in demo, through the Phaser
// Filter module exactly as a host would, and writes the result.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "args.h"
#include "audio_io.h"
#include "filter_session.h"
#include "engine_io.h"
#include "render.h"
#include "response_measure.h"
#include "sample_streams.h"
#include "spectrogram.h"
#include "temp_output.h"
#include "phaser/front_end_words.h"
#include "phaser/phaser_lanes.h"

namespace {

// The headroom of build_scale covers feedback up to this; beyond, the chain's
// gain is unbounded and the build buffer may wrap.
constexpr float safe_feedback = 0.99f;

void say(const Options& options, const std::string& line) {
  if (!options.quiet) std::fprintf(stderr, "phaser-render: %s\n", line.c_str());
}

// The input as build-buffer source values, with its file when there is one.
struct Input {
  std::unique_ptr<InputFile> file;
  std::unique_ptr<SampleSource> source;
};

Input open_input(const Options& options) {
  Input input;
  if (options.demo) {
    input.source = std::make_unique<DemoSource>();
    return input;
  }
  input.file = std::make_unique<InputFile>(options.input);
  const InputFile& file = *input.file;
  if (file.channels() > 2)
    throw ToolError(file.path() + " has " + std::to_string(file.channels()) +
                    " channels; only mono and stereo are supported");
  if (options.verbatim && !file.is_pcm32())
    throw ToolError("--verbatim needs 32-bit integer PCM input, but " + file.path() + " holds " + file.subtype_name());
  if (options.verbatim)
    input.source = std::make_unique<VerbatimFileSource>(*input.file);
  else
    input.source = std::make_unique<ScaledFileSource>(*input.file);
  return input;
}

// The output's sample format: the one asked for, which its type must hold; or
// the input's own when the type holds it, otherwise the nearest it holds, said.
OutputFormat output_format(const Options& options, const Input& input, const FileType& type) {
  const SampleSource& source = *input.source;
  const std::vector<OutputFormat> held = formats_held(type, source.rate(), source.channels());
  const std::string where = shown_name(options.output, "standard output") + ": " + type.title + " files";
  if (const std::string why = rate_refusal(type, source.rate()); !why.empty()) throw ToolError(where + " " + why);
  auto refuse = [&](OutputFormat format) {
    if (held.empty()) return ToolError(where + " hold none of the sample formats phaser-render writes (see --type)");
    return ToolError(where + " hold " + format_list(held) + " samples, not " + format_info(format).name +
                     " (see --format)");
  };
  const OutputFormat asked = options.verbatim ? OutputFormat::Pcm32 : options.format.value_or(OutputFormat::Pcm16);
  const bool held_asked = std::find(held.begin(), held.end(), asked) != held.end();
  if (options.verbatim || options.format) {
    // Float samples have always gone into Ogg as its compressed encoding.
    const bool compressed_only =
        !held.empty() && std::all_of(held.begin(), held.end(), [](OutputFormat f) { return format_info(f).lossy; });
    if (!held_asked && asked == OutputFormat::Float && compressed_only && !options.verbatim)
      return *nearest_format(asked, held, type);
    if (!held_asked) throw refuse(asked);
    return asked;
  }
  const OutputFormat own = input.file ? input.file->own_format() : OutputFormat::Pcm16;
  const std::optional<OutputFormat> chosen = nearest_format(own, held, type);
  if (!chosen) throw refuse(own);
  if (*chosen != own)
    say(options, where + " hold no " + format_info(own).name + " samples; writing " + format_info(*chosen).name);
  return *chosen;
}

void check_pass_frames(const Options& options, int channels) {
  const uint32_t most = scratch_buffer_bytes / sizeof(int32_t) / static_cast<uint32_t>(channels);
  if (options.pass_frames > most)
    throw UsageError("--pass-frames " + std::to_string(options.pass_frames) +
                     " is more than the scratch buffer holds: at most " + std::to_string(most) +
                     (channels == 2 ? " stereo" : " mono") + " frames");
}

// With `with_cycle`, the sweep's true cycle at the session's rate: not for a
// batch, whose files may each have a rate of their own.
void report_settings(const Options& options, FilterSession& session, bool with_cycle = true) {
  for (const std::string& line : session.apply(options.params)) say(options, line);
  // Following the sweep for its cycle takes milliseconds: only for a line that is said.
  if (!options.quiet) say(options, session.settings_text(with_cycle));
  if (session.value(PhaserParam::Feedback) > safe_feedback)
    say(options, "feedback above " + float_text(safe_feedback) + " may overflow the build buffer and wrap around");
}

// The threads a render runs on: --jobs, or the cores; at most the cap, said
// when it applies (not for a file of a batch, whose share is within it).
unsigned jobs_to_run(const Options& options, bool quiet) {
  const unsigned cores = available_cores();
  const unsigned cap = std::max(jobs_cap_floor, jobs_per_core * cores);
  const unsigned asked = options.jobs != 0 ? options.jobs : cores;
  if (asked <= cap) return asked;
  if (!quiet)
    say(options, "--jobs " + std::to_string(asked) + " is more than " + std::to_string(jobs_per_core) +
                     " times the " + std::to_string(cores) + " cores: running " + std::to_string(cap));
  return cap;
}

// The threads a render of `frames` frames can keep busy: a segment runs on one
// thread at a time, so jobs beyond the segments would only start and wait (for
// a short file, most of its time). The segments stay those that `jobs` cuts.
unsigned jobs_with_work(const SchedulePolicy& policy, int64_t frames, unsigned jobs, uint32_t frame_multiple) {
  if (frames < 0 || !length_known(frames)) return jobs;
  const unsigned lanes = policy.lanes(phaser_lane_width());
  const uint64_t segment = policy.segment_length(frames, jobs * lanes, frame_multiple);
  const uint64_t segments = (static_cast<uint64_t>(frames) + segment - 1) / segment;
  const unsigned fewer = static_cast<unsigned>(std::clamp<uint64_t>(segments, 1, jobs));
  return policy.segment_length(frames, fewer * lanes, frame_multiple) == segment ? fewer : jobs;
}

// How one render of a file goes: with `shared` (one of several files rendered
// at once) the module, which starts once and has one scratch buffer, is not
// opened, and the settings read back from it before are used, on the threads'
// core. Without `warnings` (the first render of --normalize) the warnings are
// held: the render that follows says them.
struct RenderRole {
  const PhaserSettings* shared = nullptr;
  bool warnings = true;
};

// Said even with --quiet: something about the input the user should know.
void warn(const RenderRole& role, const std::string& line) {
  if (role.warnings) std::fprintf(stderr, "phaser-render: warning: %s\n", line.c_str());
}

// Decoders for an input that decodes apart: enough to keep ahead of the workers
// (FLAC decodes about four times as fast as the chain runs), sharing their cores.
unsigned input_decoders(unsigned jobs) { return std::max(1u, jobs / 3); }

// Threads of a FLAC output's own: encoding takes about half the chain's time.
unsigned encoder_threads(unsigned jobs) { return std::max(1u, jobs / 2); }

// The engine's workers beside those threads: the cores they leave. With a
// worker on every core as well, the scheduler shared each core among two or
// three threads alike, and the run the frontier waited for was as often as any
// other the one left without a core (the last segments then became final in a
// rush, faster than the encoders took them).
unsigned workers_beside_encoders(unsigned jobs) {
  const unsigned encoders = encoder_threads(jobs);
  return jobs > encoders ? jobs - encoders : 1;
}

// The audio through the phaser: serially through the module (one job, or a rate
// the core cannot run at), otherwise by the exact parallel engine on the core.
// The engine runs on `workers` threads, the input decodes on threads for `jobs`.
// Returns the frames rendered; what the engine's workers found in the input is in `counts`.
uint64_t render_audio(const Options& options, Input& input, FilterSession* session, const Phaser* in_force,
                      unsigned jobs, unsigned workers, FileSink& sink, Progress& progress, RenderCounts& counts) {
  SampleSource& source = *input.source;
  if (options.cut_input_to_bytes)
    sink.after_first_write([&] {
      if (truncate(options.input.c_str(), static_cast<off_t>(*options.cut_input_to_bytes)) != 0)
        throw ToolError("cannot cut " + input.file->path() + " short: " + std::strerror(errno));
    });
  if (in_force == nullptr) return render(source, *session, sink, options.pass_frames, progress);
  FileRenderSource engine_source(source, input.file && !options.verbatim ? input.file.get() : nullptr,
                                 input_decoders(jobs));
  FileRenderSink engine_sink(sink, progress, &engine_source);
  keep_freed_buffers();
  counts = render_exact(engine_source, engine_sink, *in_force, workers, options.schedule);
  engine_source.check_whole();
  if (options.verbose && engine_source.mapped())
    say(options, "the input's samples were decoded from the file mapped into memory");
  if (options.verbose && sink.writes_file_bytes())
    say(options, "the output's samples were laid out as the file's bytes by the threads");
  if (options.verbose && workers != jobs)
    say(options, "the engine ran on " + std::to_string(workers) + " of the " + std::to_string(jobs) +
                     " jobs, the output's encoding on the other " + std::to_string(jobs - workers));
  if (options.verbose) say(options, counts_text(counts));
  return counts.frames;
}

// What the render found in its input, said once it is written.
void report_input(const Options& options, const RenderRole& role, const Input& input, uint64_t frames,
                  const RenderCounts& counts) {
  const InputFile* file = input.file.get();
  if (file && static_cast<int64_t>(frames) < file->promised_frames() && length_known(file->promised_frames()))
    warn(role, file->path() + " ends after " + std::to_string(frames) + " of the " +
                   std::to_string(file->promised_frames()) + " frames its header promises");
  const uint64_t clipped_in = input.source->clipped() + counts.input.clipped;
  const uint64_t not_a_number_in = input.source->not_a_number() + counts.input.not_a_number;
  if (clipped_in > 0) say(options, std::to_string(clipped_in) + " " + clipped_input_words());
  if (not_a_number_in > 0)
    warn(role, std::to_string(not_a_number_in) + " " + not_a_number_warning);
}

void report_output(const Options& options, const SampleSource& source, OutputFormat format, uint64_t frames,
                   const FileSink& sink) {
  char summary[200];
  std::snprintf(summary, sizeof summary, "%.2f s, %d Hz, %s, %s; %llu samples clipped",
                static_cast<double>(frames) / source.rate(), source.rate(), source.channels() == 2 ? "stereo" : "mono",
                format_info(format).name, static_cast<unsigned long long>(sink.clipped()));
  std::string line =
      "wrote " + (options.output == standard_stream ? "standard output" : printable(options.output)) + " (" + summary;
  if (const std::optional<std::string> gain = sink.gain_avoiding_clipping())
    line += "; --gain " + *gain + " would have avoided it";
  say(options, line + ")");
}

// The pictures asked for, each under a temporary name until drawn.
struct Pictures {
  std::optional<TempOutput> spectrogram_png, response_png;
  std::optional<Spectrogram> spectrogram;  // loads the drawing plug-in while the audio renders
  std::optional<DrawingPlugin> drawing;    // for the response alone

  explicit Pictures(const Options& options) {
    if (!options.spectrogram.empty()) spectrogram_png.emplace(options.spectrogram);
    if (!options.response.empty()) response_png.emplace(options.response);
  }
  // The plug-in, once the module is loaded, whose loading the plug-in's would
  // hold up; the pictures drawn on the render's `jobs` threads, labelled with
  // the `settings` to come.
  void start_loading(const Options& options, const SampleSource& source, unsigned jobs,
                     const std::shared_future<std::string>& settings) {
    threads = jobs;
    if (spectrogram_png) {
      spectrogram.emplace(source.rate(), length_known(source.frames()) ? source.frames() : 0, jobs, title(options),
                          settings);
      if (options.pictures_loaded_first) spectrogram->plugin();
    } else if (response_png) {
      drawing.emplace();
    }
  }
  const DrawingPlugin& plugin() { return spectrogram ? spectrogram->plugin() : *drawing; }
  static std::string title(const Options& options) {
    return options.output == standard_stream ? "standard output" : options.output;
  }

  // Draws the spectrogram into its temporary file on the plug-in's loading
  // thread, while the audio is closed and put in place. A plug-in that did not
  // load fails the render here, before the audio is put in place.
  void start_spectrogram(const Options& options, const std::string& settings) {
    if (!spectrogram_png) return;
    spectrogram->plugin();
    spectrogram_drawn = spectrogram->start_drawing({title(options), settings}, *spectrogram_png);
  }

  // Once the audio is in place: failing to draw them loses none of it. The
  // response follows the material's layout.
  void draw(const Options& options, int rate, bool stereo, const std::string& settings, const Phaser* in_force) {
    if (spectrogram_png) {
      if (spectrogram_drawn.valid()) spectrogram_drawn.get();  // its failure, if any
      spectrogram_png->commit();
      say(options, "wrote " + printable(options.spectrogram) + " (spectrogram)");
    }
    if (response_png) {
      const std::string title =
          "Magnitude response at " + std::to_string(rate) + " Hz, wet and dry at mix " + float_text(in_force->mix);
      const std::string notches = draw_response(plugin(), *in_force, rate, stereo, {title, settings}, *response_png,
                                                threads);
      response_png->commit();
      say(options, "wrote " + printable(options.response) + " (response); " + notches);
    }
  }

  unsigned threads = 1;                 // the render's jobs, which draw the pictures too
  std::future<void> spectrogram_drawn;  // the spectrogram, drawn before `spectrogram` is gone
};

// Renders the input into the output once, as `role` says. Returns the gain in
// dB, to a tenth, that brings the output's peak to full scale; empty for silence.
std::string render_file(const Options& options, const RenderRole& role) {
  Input input = open_input(options);
  SampleSource& source = *input.source;
  check_pass_frames(options, source.channels());
  if (source.rate() < phaser_lowest_smooth_rate)
    warn(role, coarse_sweep_words(std::to_string(source.rate())));
  const FileType type = output_type(options.output, options.type);
  const OutputFormat format = output_format(options, input, type);
  OutputFile output(options.output, type, source.rate(), source.channels(), format, source.frames(),
                    [&] { return !input.file || input.file->holds_its_length(); });
  Pictures pictures(options);

  std::optional<FilterSession> session;
  if (role.shared == nullptr) {
    session.emplace(options.module_path, source.rate(), source.channels());
    report_settings(options, *session);
  }
  const unsigned asked_jobs = jobs_to_run(options, role.shared != nullptr);
  // For the pictures' labels only.
  std::shared_future<std::string> settings_later;
  if (session && (pictures.spectrogram_png || pictures.response_png)) settings_later = session->settings_text_later();
  pictures.start_loading(options, source, asked_jobs, settings_later);
  FileSink sink(output, source.channels(), format, options.verbatim, options.gain_db,
                pictures.spectrogram ? &*pictures.spectrogram : nullptr);
  Progress progress(!options.quiet && !role.shared && isatty(STDERR_FILENO),
                    length_known(source.frames()) ? source.frames() : 0, source.rate());
  const bool serial = session && (asked_jobs == 1 || !phaser_rate_usable(source.rate()));
  const unsigned jobs = jobs_with_work(options.schedule, source.frames(), asked_jobs, sink.block_frames());
  if (!serial) output.use_encoder_threads(encoder_threads(jobs));
  if (jobs == 1) output.make_md5_now();
  const unsigned workers = output.encodes_on_threads() ? workers_beside_encoders(jobs) : jobs;
  // The module's settings as the core's state, for the threads and the response picture.
  std::optional<Phaser> in_force;
  if (!serial || pictures.response_png)
    in_force = phaser_at_rate(role.shared ? *role.shared : session->settings_in_force(), source.rate());
  RenderCounts counts;
  const uint64_t frames =
      render_audio(options, input, session ? &*session : nullptr, serial ? nullptr : &*in_force, jobs, workers, sink,
                   progress, counts);
  if (input.file) input.file->check_whole(frames);
  progress.finish();
  const std::string settings = settings_later.valid() ? settings_later.get() : "";
  pictures.start_spectrogram(options, settings);
  output.close();
  output.commit();
  report_input(options, role, input, frames, counts);
  report_output(options, source, format, frames, sink);
  pictures.draw(options, source.rate(), source.channels() == 2, settings, in_force ? &*in_force : nullptr);
  return sink.gain_to_full_scale().value_or("");
}

// Renders one file, or with --normalize renders it twice: first into nothing
// to find the gain that brings the peak to full scale, then with that gain.
int run(const Options& options, const PhaserSettings* shared = nullptr) {
  if (shared == nullptr) remove_temp_outputs_on_signal();
  if (!options.normalize) {
    render_file(options, {.shared = shared});
    return 0;
  }
  OutputFormat format;
  {
    const Input input = open_input(options);
    format = output_format(options, input, output_type(options.output, options.type));
  }
  Options first = options, second = options;
  first.normalize = second.normalize = false;
  first.output = "/dev/null";
  first.type = file_type_named("raw");
  first.format = format_info(format).lossy ? OutputFormat::Float : format;  // the same full scale
  first.spectrogram.clear();
  first.response.clear();
  first.quiet = true;
  const std::string gain = render_file(first, {.shared = shared, .warnings = false});
  say(options, gain.empty() ? "--normalize: the output is silent; no gain"
                            : "--normalize: --gain " + gain + " brings the peak to full scale");
  std::string unused;
  second.gain_db = gain.empty() ? 0.0 : parse_number(gain, unused);
  second.format = format;  // chosen and said already
  render_file(second, {.shared = shared});
  return 0;
}

// Every input of --output-dir, several at once: as many files as there are jobs
// (each with an equal share of them), the settings read back from the module once.
// Renders one input of a batch into the folder on `jobs` threads; a failure is
// said on stderr and gives status 1, and the batch goes on.
int run_one_of_batch(const Options& options, const std::string& input, unsigned jobs, const PhaserSettings* shared) {
  Options one = options;
  one.input = input;
  one.output = output_in_dir(options, input);
  one.jobs = jobs;
  try {
    return run(one, shared);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "phaser-render: %s (see --help)\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "phaser-render: %s\n", error.what());
    return 1;
  }
}

// --pass-frames against every input of a batch before any is rendered: a bad
// command line renders nothing. Only files are looked into (a pipe read here
// would be read up); an input that cannot be read fails in its turn.
void check_batch_pass_frames(const Options& options) {
  for (const std::string& input : options.inputs) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(input, error)) continue;
    std::optional<InputFile> file;
    try {
      file.emplace(input);
    } catch (const ToolError&) {
      continue;
    }
    if (file->channels() <= 2) check_pass_frames(options, file->channels());
  }
}

int run_batch(const Options& options) {
  remove_temp_outputs_on_signal();
  check_batch_pass_frames(options);
  std::error_code made;
  std::filesystem::create_directories(options.output_dir, made);
  if (made) throw ToolError("cannot make the folder " + options.output_dir + ": " + made.message());
  const unsigned jobs = jobs_to_run(options, false);
  if (jobs == 1) {  // the serial render through the module, one file after another
    int status = 0;
    for (const std::string& input : options.inputs)
      status = std::max(status, run_one_of_batch(options, input, options.jobs, nullptr));
    return status;
  }
  PhaserSettings settings;
  {
    FilterSession session(options.module_path, 44100, 2);  // the parameters do not depend on the rate
    report_settings(options, session, false);
    settings = session.settings_in_force();
  }
  const size_t at_once = std::min<size_t>(options.inputs.size(), jobs);
  std::atomic<size_t> next{0};
  std::atomic<int> status{0};
  std::vector<std::thread> renders;
  for (size_t r = 0; r < at_once; ++r)
    renders.emplace_back([&, r] {
      // An equal share of the jobs, the first few taking what does not divide.
      const unsigned share = std::max<unsigned>(1, jobs / at_once + (r < jobs % at_once ? 1 : 0));
      for (size_t i; (i = next++) < options.inputs.size();) {
        const int result = run_one_of_batch(options, options.inputs[i], share, &settings);
        for (int seen = status.load(); result > seen && !status.compare_exchange_weak(seen, result);) {
        }
      }
    });
  for (std::thread& render : renders) render.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  const ParsedArgs parsed = parse_args(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  try {
    return parsed.options->output_dir.empty() ? run(*parsed.options) : run_batch(*parsed.options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "phaser-render: %s (see --help)\n", error.what());
    return 2;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "phaser-render: out of memory\n");
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "phaser-render: %s\n", error.what());
    return 1;
  }
}
