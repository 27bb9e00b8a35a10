// phaser-render's manual page, phaser-render(1), in roff: written from the command
// line phaser-render parses (its description, usage lines and every option with
// its value name and help), so that the page and --help list the same options in
// the same words; the sections --help has no room for (exit status, examples)
// are the page's own.
#pragma once
#include <string>

namespace CLI {
class App;
}

std::string manual_page(const CLI::App& app);
