/*
 * Turns a Python object into a checked view of its samples, and makes the float array that
 * receives the result. audio_array settles the sample type and channel count first, then the byte
 * order, and only then takes pointers and strides, since fixing the byte order may replace the
 * array. float_result relies on the shape recorded there. Input that doesn't fit is reported as a
 * ValueError that names what was given.
 */
#include "audio_arrays.h"

#include <cmath>
#include <string>

namespace {

// Written as Python prints a tuple: (5,) for one dimension, (3, 100) for two.
std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// The layout of a sample type the package takes, or a ValueError naming the ones it does.
PcmLayout layout_of(const py::dtype& type) {
  const char kind = type.kind();
  const py::ssize_t size = type.itemsize();
  if (kind == 'f' && size == 4) return native_float32;
  if (kind == 'f' && size == 8) return native_float64;
  // Integers are labelled with the host's byte order whatever the array's own, which holds because
  // audio_array passes the array through native_order before reading it.
  if (kind == 'i' && (size == 2 || size == 4)) return {PcmLayout::Kind::Integer, static_cast<int>(size), host_is_big_endian};
  throw py::value_error("audio samples must be float32, float64, int16 or int32, not " +
                        py::str(static_cast<py::handle>(type)).cast<std::string>());
}

// The array in this machine's byte order, copied only when it is not.
py::array native_order(py::array a) {
  const char order = a.dtype().attr("byteorder").cast<char>();
  // Only the opposite order's mark counts as foreign; numpy's '=' (native) and '|' (not
  // applicable) pass through uncopied.
  const bool foreign = host_is_big_endian ? order == '<' : order == '>';
  if (!foreign) return a;
  return a.attr("astype")(a.dtype().attr("newbyteorder")("=")).cast<py::array>();
}

// The channel count of a 2-D (channels, frames) array, or a ValueError saying what is wrong.
int channels_of(const py::array& a) {
  const py::ssize_t rows = a.shape(0), columns = a.shape(1);
  // Rows are tested first, so a (2, 2) array is two channels of two frames, while (44100, 2) falls
  // through to the transposed message.
  if (rows == 1 || rows == 2) return static_cast<int>(rows);
  if (columns == 1 || columns == 2)
    throw py::value_error("audio of shape " + shape_text(a) + " looks transposed: give it as (channels, frames), " +
                          "for example audio.T");
  throw py::value_error("audio of shape " + shape_text(a) + " has " + std::to_string(rows) +
                        " channels; only mono and stereo are supported");
}

}  // namespace

AudioArray audio_array(const py::handle& audio) {
  py::array a = py::array::ensure(audio);
  if (!a) throw py::value_error("audio must be a numpy array (or convertible to one)");
  if (a.ndim() != 1 && a.ndim() != 2)
    throw py::value_error("audio must be 1-D (mono) or 2-D (channels, frames), not of shape " + shape_text(a));
  AudioArray result;
  result.in.layout = layout_of(a.dtype());
  result.in.channels = a.ndim() == 1 ? 1 : channels_of(a);
  result.array = native_order(a);
  const py::array& held = result.array;
  // Must come from the held array, not from a, which may still be in the other byte order.
  const auto* data = static_cast<const unsigned char*>(held.data());
  result.mono_1d = held.ndim() == 1;
  const int frame_axis = result.mono_1d ? 0 : 1;
  result.in.frames = static_cast<size_t>(held.shape(frame_axis));
  // Strides are in bytes and can be negative, as for a reversed view.
  result.in.frame_stride = held.strides(frame_axis);
  result.in.channel[0] = data;
  // One step along the channel axis. For the transpose of a C-ordered float32 (frames, 2) array
  // that is 4 bytes with a frame stride of 8, so the samples are interleaved.
  if (result.in.channels == 2) result.in.channel[1] = data + held.strides(0);
  return result;
}

// The pointers put in out refer to the returned array's memory, so they are good only while that
// array lives.
py::array_t<float> float_result(const AudioArray& audio, AudioOut& out) {
  const auto frames = static_cast<py::ssize_t>(audio.in.frames);
  py::array_t<float> result = audio.mono_1d ? py::array_t<float>(frames)
                                            : py::array_t<float>({static_cast<py::ssize_t>(audio.in.channels), frames});
  float* data = result.mutable_data();
  out.channel[0] = data;
  if (audio.in.channels == 2) out.channel[1] = data + frames;
  return result;
}

double sample_rate_of(const py::handle& rate) {
  // Stays NaN when the type is refused or the conversion throws, so the one check below rejects
  // every bad rate.
  double value = std::nan("");
  // A number, or what converts to one (a numpy scalar); text is not a rate.
  if (!rate.is_none() && !py::isinstance<py::bool_>(rate) && !py::isinstance<py::str>(rate) &&
      !py::isinstance<py::bytes>(rate)) {
    try {
      value = py::float_(py::reinterpret_borrow<py::object>(rate)).cast<double>();
    } catch (const py::error_already_set&) {
    }
  }
  if (!std::isfinite(value) || value <= 0.0)
    throw py::value_error("sample_rate must be a finite number of frames per second above 0, not " +
                          py::repr(rate).cast<std::string>());
  return value;
}
