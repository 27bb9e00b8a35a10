// Loads the filter module through the stand-in host and prints its interface tables.
#include <cstdio>
#include <cstring>
#include <string>

#include "qrx32/filter_host.h"

namespace {

const char* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Function: return "Function";
    case EntryKind::Attribute: return "Attribute";
    case EntryKind::Preference: return "Preference";
  }
  // Reached when the value matches no case above, so the caller's %s still gets a printable
  // string.
  return "?";
}

const char* value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::None: return "None";
    case ValueKind::Integer: return "Integer";
    case ValueKind::Float: return "Float";
    case ValueKind::Text: return "Text";
  }
  return "?";
}

// Rows print in table order with indexes from 0. The column widths are minimums, so a name over 30
// characters shifts the rest of its line and is not cut.
void print_table(const qrx::Interface& table) {
  std::printf("\"%s\", %zu rows\n", table.name.c_str(), table.rows.size());
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const qrx::Row& row = table.rows[i];
    std::printf("  %2zu  %-10s  %-30s  ", i, kind_name(row.kind), row.name.c_str());
    // A Function row has the word "routine" in this column; other kinds show their token as a
    // signed decimal.
    if (row.kind == EntryKind::Function)
      std::printf("%-12s", "routine");
    else
      std::printf("%-12ld", static_cast<long>(row.token));
    std::printf("  %s\n", value_kind_name(row.value_kind));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))) {
    std::fprintf(stderr, "usage: phaser-tables [MODULE]\n"
                         "Loads a filter module (default: phaser_filter.so beside this program)\n"
                         "and prints the interface tables it registers.\n");
    // Help asked for alone has argc 2 and exits 0; two or more arguments exit 2, even if the first
    // is --help.
    return argc == 2 ? 0 : 2;
  }
  try {
    qrx::FilterHost host(argc == 2 ? argv[1] : qrx::default_module_path());
    // The attribute query returns a number, which for this token holds the address of a C string;
    // zero becomes null and prints as "(unnamed)".
    const auto name = reinterpret_cast<const char*>(host.entries().query_attribute(token_provider_name));
    std::printf("%s, version 0x%lx\n\n", name ? name : "(unnamed)",
                static_cast<long>(host.entries().query_attribute(token_provider_version)));
    print_table(host.module().table(filter_interface));
    std::printf("\n");
    print_table(host.module().table(sample_interface));
  } catch (const qrx::HostError& error) {
    std::fprintf(stderr, "phaser-tables: %s\n", error.what());
    return 1;
  }
  return 0;
}
