// The Windows module file as the system loader sees it: no export directory, the
// seven host operations imported by name from qrx32.dll and no runtime DLL of the
// compiler; and its DLL start-up preparing the loading thread's floating point.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <float.h>

#include <algorithm>
#include <cctype>
#include <cfenv>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "qrx32/filter_host.h"

namespace {

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The loaded image of the module that holds `address`.
const unsigned char* image_holding(intptr_t address) {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(address), &module);
  return reinterpret_cast<const unsigned char*>(module);
}

const IMAGE_NT_HEADERS32& nt_headers(const unsigned char* image) {
  const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  return *reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos.e_lfanew);
}

// Every imported DLL (lower case) with the names imported from it; an import by
// ordinal is listed as "#ordinal".
std::map<std::string, std::set<std::string>> imports_of(const unsigned char* image) {
  std::map<std::string, std::set<std::string>> imports;
  const IMAGE_DATA_DIRECTORY& directory =
      nt_headers(image).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return imports;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + directory.VirtualAddress);
       entry->Name != 0; ++entry) {
    auto& names = imports[lower_case(reinterpret_cast<const char*>(image + entry->Name))];
    const DWORD thunks = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
    for (auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA32*>(image + thunks); thunk->u1.AddressOfData != 0;
         ++thunk) {
      if (IMAGE_SNAP_BY_ORDINAL32(thunk->u1.Ordinal))
        names.insert(std::string("#").append(std::to_string(IMAGE_ORDINAL32(thunk->u1.Ordinal))));
      else
        names.insert(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + thunk->u1.AddressOfData)->Name);
    }
  }
  return imports;
}

TEST(WindowsModuleFile, HasNoExportDirectoryAtAll) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  const unsigned char* image = image_holding(reinterpret_cast<intptr_t>(host.entries().startup));
  ASSERT_NE(image, nullptr);
  const IMAGE_DATA_DIRECTORY& exports = nt_headers(image).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  EXPECT_EQ(exports.VirtualAddress, 0u);
  EXPECT_EQ(exports.Size, 0u);
}

TEST(WindowsModuleFile, ImportsTheHostOperationsByNameAndNoCompilerRuntime) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  const auto imports = imports_of(image_holding(reinterpret_cast<intptr_t>(host.entries().startup)));

  const std::set<std::string> host_operations = {
      "NUV_provider_library_handle", "NUV_register_interface", "NUV_unregister_interface",
      "ZEK_mem_alloc_lock",          "ZEK_mem_free_lock",      "ZEK_digital_configuration",
      "ZEK_MMX_available"};
  ASSERT_EQ(imports.count("qrx32.dll"), 1u);
  EXPECT_EQ(imports.at("qrx32.dll"), host_operations);

  // The system and the C runtime only: no GCC, C++ or threads runtime DLL.
  for (const auto& [dll, names] : imports)
    EXPECT_TRUE(dll == "qrx32.dll" || dll == "kernel32.dll" || dll == "msvcrt.dll") << "imports from " << dll;
}

// Restores the thread's floating-point settings whatever the test does to them.
struct SavedFloatingPoint {
  std::fenv_t environment;
  unsigned int control = _controlfp(0, 0);
  SavedFloatingPoint() { std::fegetenv(&environment); }
  ~SavedFloatingPoint() {
    _controlfp(control, _MCW_PC | _MCW_RC | _MCW_EM);
    std::fesetenv(&environment);
  }
};

TEST(WindowsModuleStartUp, AttachSetsDoublePrecisionKeepsRoundingAndMasksClearsExceptions) {
  SavedFloatingPoint saved;
  _controlfp(_PC_64 | _RC_UP, _MCW_PC | _MCW_RC);
  const unsigned int before = _controlfp(0, 0);
  std::feraiseexcept(FE_INEXACT | FE_DIVBYZERO);

  qrx::FilterHost host(PHASER_FILTER_PATH);

  const unsigned int after = _controlfp(0, 0);
  EXPECT_EQ(after & _MCW_PC, static_cast<unsigned int>(_PC_53));
  EXPECT_EQ(after & (_MCW_RC | _MCW_EM), before & (_MCW_RC | _MCW_EM)) << "rounding or masks changed";
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

TEST(WindowsModuleStartUp, ThreadStartAndEndCallNoBroker) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  qrx::clear_broker_calls();
  std::thread([] {}).join();  // a thread start and a thread end notification
  EXPECT_TRUE(qrx::broker_calls().empty());
  EXPECT_EQ(qrx::interface_count(host.module().provider()), 2u);
}

}  // namespace
