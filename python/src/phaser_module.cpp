// phaser_filter._phaser: the compiled half of the Python package. A phaser
// object with the module's five settings and a stream's state, numpy audio in
// and out with the interpreter's lock released, and the conversions of the
// core's results into a file's samples. The package's Python half builds the
// one-call form, the files and the batches on top.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "audio_arrays.h"
#include "file_samples.h"
#include "phaser/phaser_core.h"
#include "phaser/phaser_presets.h"
#include "phaser/front_end_words.h"

namespace {

// A setting as the module's host writes one: a float, clamped into the
// parameter's bounds (NaN to the lower).
float clamped(const PhaserParamInfo& info, double value) {
  const float as_float = std::isnan(value) ? NAN : static_cast<float>(std::clamp(value, -double{FLT_MAX}, double{FLT_MAX}));
  return phaser_clamp(info, as_float);
}

// A float setting as Python shows it: the shortest decimal that reads back as
// the same float, so that 0.8f is 0.8 and converts back to exactly the value in force.
double shown(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double result = 0.0;
  std::from_chars(text, end, result);
  return result;
}

// A float as Python writes it: 0.8, 20000.0.
std::string float_text(float value) { return py::repr(py::float_(shown(value))).cast<std::string>(); }

// "Phaser(feedback=0.8, rate=2.0, ...)" for settings by parameter index.
std::string call_text(const float* settings) {
  std::string text = "Phaser(";
  for (const PhaserParamInfo& info : phaser_params)
    text += std::string(info.index == PhaserParam::Feedback ? "" : ", ") + info.symbol + "=" +
            float_text(settings[static_cast<size_t>(info.index)]);
  return text + ")";
}

unsigned jobs_of(const py::object& jobs) {
  if (jobs.is_none()) return 0;
  if (!py::isinstance<py::bool_>(jobs) && py::hasattr(jobs, "__index__")) {
    const py::int_ count = jobs.attr("__index__")();
    // Any count is taken; render_audio uses no more threads than there are cores.
    if (count >= py::int_(1)) return count <= py::int_(65536) ? count.cast<unsigned>() : 65536u;
  }
  throw py::value_error("jobs must be a count of threads of 1 or more, or None for every core, not " +
                        py::repr(jobs).cast<std::string>());
}

// A phaser and the stream it is in: the five settings, and from the first call
// on the state that a call with reset=False carries on from. Calls from several
// threads at once take turns; each runs with the interpreter's lock released.
class StreamPhaser {
 public:
  StreamPhaser() { phaser_fill_defaults(settings_); }

  double get(PhaserParam param) const { return shown(settings_[index(param)]); }

  // Mid-stream a changed setting is written as the module's host writes one: the
  // sweep restarts at its bottom, the stage memories carry on. As in the plug-ins
  // and the page, a value already in force once clamped restarts nothing, so that
  // a caller may set its values afresh before every chunk.
  void set(PhaserParam param, double value) {
    const std::unique_lock lock = hold();
    settings_[index(param)] = clamped(phaser_param_info(param), value);
    if (started_) phaser_change_param(state_, param, settings_[index(param)], rate_);
  }

  py::array_t<float> process(const py::handle& audio, const py::handle& rate, bool reset, const py::object& jobs) {
    AudioArray input = audio_array(audio);
    const double sample_rate = sample_rate_of(rate);
    const unsigned job_count = jobs_of(jobs);
    AudioOut out;
    py::array_t<float> result = float_result(input, out);
    if (reset || !started_) warn_of_coarse_sweep(sample_rate);
    InputTally tally;
    {
      const std::unique_lock lock = hold();
      begin(sample_rate, input.in.channels, reset);
      run([&] { render_audio(state_, input.in, out, job_count, &tally); });
    }
    warn_of_not_a_number(tally);
    return result;
  }

  // The core's 32-bit results of a fresh stream, interleaved (frames, channels),
  // and the input samples beyond full scale and not a number: for files.
  py::tuple values(const py::handle& audio, const py::handle& rate, const py::object& jobs) {
    AudioArray input = audio_array(audio);
    const double sample_rate = sample_rate_of(rate);
    const unsigned job_count = jobs_of(jobs);
    py::array_t<int32_t> result({static_cast<py::ssize_t>(input.in.frames), static_cast<py::ssize_t>(input.in.channels)});
    AudioOut out;
    out.values = result.mutable_data();
    warn_of_coarse_sweep(sample_rate);
    InputTally tally;
    {
      const std::unique_lock lock = hold();
      begin(sample_rate, input.in.channels, true);
      run([&] { render_audio(state_, input.in, out, job_count, &tally); });
    }
    warn_of_not_a_number(tally);
    return py::make_tuple(result, tally.clipped, tally.not_a_number);
  }

  // The settings and the stream's state, for pickling (a phaser sent to a worker
  // process carries on where it stood): the settings, then, from the first call
  // on, the 19 floats of the core's record, the rate and the channels.
  py::tuple state() {
    const std::unique_lock lock = hold();
    py::list settings;
    for (const float value : settings_) settings.append(value);
    if (!started_ || broken_) return py::make_tuple(settings);
    const auto* floats = reinterpret_cast<const float*>(&state_);
    return py::make_tuple(settings, py::bytes(reinterpret_cast<const char*>(floats), sizeof state_), rate_, channels_);
  }

  static std::unique_ptr<StreamPhaser> from_state(const py::tuple& saved) {
    auto made = std::make_unique<StreamPhaser>();
    const py::list settings = saved[0].cast<py::list>();
    if (settings.size() != phaser_param_count || (saved.size() != 1 && saved.size() != 4))
      throw py::value_error("not the state of a phaser_filter.Phaser");
    for (const PhaserParamInfo& info : phaser_params)
      made->settings_[index(info.index)] = clamped(info, settings[index(info.index)].cast<double>());
    if (saved.size() == 4) {
      const std::string record = saved[1].cast<std::string>();
      if (record.size() != sizeof made->state_) throw py::value_error("not the state of a phaser_filter.Phaser");
      std::memcpy(&made->state_, record.data(), sizeof made->state_);
      made->rate_ = sample_rate_of(saved[2]);
      made->channels_ = saved[3].cast<int>() == 2 ? 2 : 1;
      made->started_ = true;
    }
    return made;
  }

  std::string repr() const { return "phaser_filter." + call_text(settings_); }

 private:
  static size_t index(PhaserParam param) { return static_cast<size_t>(param); }

  // This object's turn, waited for with the interpreter's lock released.
  std::unique_lock<std::mutex> hold() {
    std::unique_lock lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release unlocked;
      lock.lock();
    }
    return lock;
  }

  // A render with the interpreter's lock released. One that fails part way (out
  // of memory, no thread to be had) leaves the stream where no later call can
  // carry it on.
  template <typename Render>
  void run(Render&& render) {
    broken_ = true;
    {
      py::gil_scoped_release unlocked;
      render();
    }
    broken_ = false;
  }

  // The warnings below run Python code (a hook that shows them may well use this
  // phaser), so they are given without this object's turn; started_ and broken_
  // are only touched with the interpreter's lock held.

  // A RuntimeWarning for a stream at a rate where the sweep moves coarsely, in
  // phaser-render's words; under a filter that makes warnings errors, the error.
  static void warn_of_coarse_sweep(double rate) {
    if (!(rate < phaser_lowest_smooth_rate)) return;
    char shortest[32];
    const std::string text = coarse_sweep_words(std::string(shortest, std::to_chars(shortest, shortest + 32, rate).ptr));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  }

  // A RuntimeWarning for input samples that were not a number, in phaser-render's
  // words. Under a filter that makes warnings errors the result is lost, so the
  // stream, which has moved on, cannot be carried on.
  void warn_of_not_a_number(const InputTally& tally) {
    if (tally.not_a_number == 0) return;
    const std::string text = std::to_string(tally.not_a_number) + " " + not_a_number_warning;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0) return;
    broken_ = true;
    throw py::error_already_set();
  }

  // A fresh stream at the settings in force, or the one going on, which must
  // keep its rate and channels.
  void begin(double rate, int channels, bool reset) {
    if (!reset && broken_)
      throw py::value_error("the stream's previous call failed part way; pass reset=True to start a new stream");
    if (!reset && started_) {
      if (rate != rate_)
        throw py::value_error("sample_rate " + py::repr(py::float_(rate)).cast<std::string>() +
                              " differs from the stream's " + py::repr(py::float_(rate_)).cast<std::string>() +
                              "; pass reset=True to start a new stream");
      if (channels != channels_)
        throw py::value_error("the audio has " + std::to_string(channels) + " channels, the stream " +
                              std::to_string(channels_) + "; pass reset=True to start a new stream");
      return;
    }
    phaser_init(state_, rate);
    for (const PhaserParamInfo& info : phaser_params) state_.*info.field = settings_[index(info.index)];
    phaser_derive_sweep(state_, rate);
    rate_ = rate;
    channels_ = channels;
    started_ = true;
  }

  std::mutex busy_;
  float settings_[phaser_param_count];
  Phaser state_{};
  bool started_ = false;
  bool broken_ = false;  // the last render failed part way
  double rate_ = 0.0;
  int channels_ = 0;
};

// The class's doc: its signature with the table's defaults, then how it is used.
std::string phaser_doc() {
  float defaults[phaser_param_count];
  phaser_fill_defaults(defaults);
  return call_text(defaults) +
         "\n\n"
         "A phaser: four first-order all-pass stages with feedback whose corner frequency sweeps\n"
         "exponentially. The settings, also given in that order, are attributes, clamped into\n"
         "their bounds as the module clamps them.\n\n"
         "phaser(audio, sample_rate, reset=True, jobs=None) returns the processed audio as float32\n"
         "in the shape given. With reset=False the stage memories and the sweep carry on from the\n"
         "previous call (chunked streaming). jobs: threads for long audio (None: every core);\n"
         "the result is the same bits whatever the jobs.";
}

// A setting's doc, as phaser-render's --help gives it: "Phaser Rate (Hz), 0.01 to 4.0, default 2.0".
std::string setting_doc(const PhaserParamInfo& info) {
  return std::string(info.name) + " (" + info.unit + "), " + float_text(info.lower) + " to " + float_text(info.upper) +
         ", default " + float_text(info.default_value);
}

// A setting given to the constructor as a number, or a TypeError naming it.
double setting_value(const PhaserParamInfo& info, const py::handle& value) {
  if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value)) {
    try {
      return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    } catch (const py::error_already_set&) {
    }
  }
  throw py::type_error(std::string(info.symbol) + " must be a number, not " + py::repr(value).cast<std::string>());
}

void init_settings(StreamPhaser& phaser, const py::args& args, const py::kwargs& kwargs) {
  if (args.size() > phaser_param_count)
    throw py::type_error("Phaser takes at most " + std::to_string(phaser_param_count) + " settings");
  for (size_t i = 0; i < args.size(); ++i) phaser.set(phaser_params[i].index, setting_value(phaser_params[i], args[i]));
  for (const auto& [key, value] : kwargs) {
    const std::string name = key.cast<std::string>();
    const PhaserParamInfo* info = nullptr;
    for (const PhaserParamInfo& candidate : phaser_params)
      if (name == candidate.symbol) info = &candidate;
    if (info == nullptr) throw py::type_error("Phaser has no setting '" + name + "'");
    if (static_cast<size_t>(info->index) < args.size())
      throw py::type_error("Phaser got two values for '" + name + "'");
    phaser.set(info->index, setting_value(*info, value));
  }
}

}  // namespace

PYBIND11_MODULE(_phaser, m) {
  m.doc() = "The phaser core and its exact parallel render, for numpy audio";
  m.attr("version") = PHASER_VERSION;

  py::list parameters;
  for (const PhaserParamInfo& info : phaser_params)
    parameters.append(py::make_tuple(info.symbol, info.name, info.unit, shown(info.default_value), shown(info.lower),
                                    shown(info.upper)));
  m.attr("parameters") = py::tuple(parameters);

  py::list presets;
  for (const PhaserPreset& preset : phaser_presets) {
    py::dict settings;
    for (const PhaserParamInfo& info : phaser_params)
      settings[info.symbol] = shown(preset.values[static_cast<uint32_t>(info.index)]);
    presets.append(py::make_tuple(preset.name, preset.slug, settings));
  }
  m.attr("presets") = py::tuple(presets);

  static const std::string class_doc = phaser_doc();
  py::class_<StreamPhaser> phaser(m, "Phaser", class_doc.c_str());
  phaser.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
    auto made = std::make_unique<StreamPhaser>();
    init_settings(*made, args, kwargs);
    return made;
  }));
  for (const PhaserParamInfo& info : phaser_params) {
    const PhaserParam param = info.index;
    phaser.def_property(
        info.symbol, [param](const StreamPhaser& p) { return p.get(param); },
        [param](StreamPhaser& p, double value) { p.set(param, value); }, setting_doc(info).c_str());
  }
  phaser.def("__call__", &StreamPhaser::process, py::arg("audio"), py::arg("sample_rate"), py::arg("reset") = true,
             py::arg("jobs") = py::none());
  phaser.def("_values", &StreamPhaser::values, py::arg("audio"), py::arg("sample_rate"), py::arg("jobs") = py::none());
  phaser.def("__repr__", &StreamPhaser::repr);
  phaser.def(py::pickle([](StreamPhaser& p) { return p.state(); },
                        [](const py::tuple& saved) { return StreamPhaser::from_state(saved); }));

  m.def("file_samples", &file_samples, py::arg("values"), py::arg("subtype"),
        "The core's 32-bit results as a file's samples of `subtype` (PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE):\n"
        "(samples, clipped, peak), peak before saturation at full scale 1.0.");
}
