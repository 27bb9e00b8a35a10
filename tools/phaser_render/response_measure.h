// The effect's magnitude response, measured from the phaser core itself: the
// phaser in force with its memories cleared and its coefficient frozen at the
// sweep's bottom, middle and top, an impulse run through it, and the drawing
// plug-in's FFT of what comes out.
#pragma once
#include <string>
#include <vector>

#include "phaser/phaser_core.h"
#include "spectrogram.h"

// Impulse responses, `length` values each, at the sweep's bottom, its middle
// (the geometric mean of bottom and top, where it is halfway in time) and its
// top, one after the other; the impulse counts as 1.
std::vector<double> frozen_impulse_responses(const Phaser& in_force, size_t length);

// Draws the responses into `out` and returns a line for people naming the
// notches found in each; throws ToolError.
std::string draw_response(const DrawingPlugin& plugin, const Phaser& in_force, int rate, const PictureLabels& labels,
                          const TempOutput& out);
