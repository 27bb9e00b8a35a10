// The spectrogram picture's frame: its axes, labels and level scale, drawn
// on the white around the plot and over it.
#pragma once
#include <cairo.h>

// All but the plot: its labels `title` and `subtitle`, the time axis for
// `seconds`, the frequency axis up to the Nyquist frequency of `rate`.
void draw_spectrogram_frame(cairo_t* cr, double seconds, int rate, const char* title, const char* subtitle);

// What of the frame lies over the plot (its frequencies' lines and its border),
// drawn again over the plot's columns on a frame drawn before them: within the
// plot the same pixels as the frame drawn over the columns, and outside it
// none changed.
void draw_over_spectrogram_plot(cairo_t* cr, int rate);
