// The effect's magnitude response, measured from the phaser core itself: the
// phaser in force with its memories cleared and its coefficient frozen at the
// sweep's bottom, middle and top, an impulse run through it, and the drawing
// plug-in's FFT of what comes out. In stereo both channels share one chain, a
// left value and then a right one through it each frame, so the picture is of
// the stereo path: the left output for an impulse on both channels at once
// (what a centred sound hears), and the right output for one on the left
// alone (the crosstalk the shared chain makes).
#pragma once
#include <string>
#include <vector>

#include "phaser/phaser_core.h"
#include "spectrogram.h"

// Impulse responses, `length` values each, at the sweep's bottom, its middle
// (the geometric mean of bottom and top, where it is halfway in time) and its
// top, one after the other; the impulse counts as 1. In stereo, the three
// left outputs for an L=R impulse pair, then the three right outputs for an
// impulse on the left alone.
std::vector<double> frozen_impulse_responses(const Phaser& in_force, size_t length, bool stereo);

// Draws the responses for the material's layout into `out` and returns a line
// for people naming the notches found at each point (and in stereo the
// crosstalk's peak), its PNG made on `threads` threads; throws ToolError.
std::string draw_response(const DrawingPlugin& plugin, const Phaser& in_force, int rate, bool stereo,
                          const PictureLabels& labels, const TempOutput& out, unsigned threads);
