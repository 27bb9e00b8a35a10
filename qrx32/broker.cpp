// The interface broker: providers register named tables of rows, which the
// broker copies, and withdraw all of them at once.
#include <algorithm>

#include "qrx32/qrx_host.h"

namespace qrx {
namespace {

constexpr int32_t max_rows = 4096;  // more than any sane table; guards the copy

// `interfaces` holds what lookups see now; `calls` logs the requests, refused ones included, until
// clear_broker_calls.
struct Broker {
  std::vector<Interface> interfaces;
  std::vector<BrokerCall> calls;
  intptr_t current_provider = 0;
  intptr_t last_provider = 0;
  bool refuse_registration = false;
};

Broker& broker() {
  // Never destroyed: a module still loaded when the process exits withdraws its
  // tables after the static destructors have run.
  static Broker& instance = *new Broker;
  return instance;
}

// Returns no rows for a null pointer, a count of zero or less, or one above max_rows: an oversized
// table is dropped whole, not cut short. A null row name becomes an empty one.
std::vector<Row> copy_rows(const InterfaceEntry* rows, int32_t count) {
  std::vector<Row> copy;
  if (rows == nullptr || count <= 0 || count > max_rows) return copy;
  for (int32_t i = 0; i < count; ++i)
    copy.push_back({static_cast<EntryKind>(rows[i].kind), rows[i].name ? rows[i].name : "", rows[i].token,
                    static_cast<ValueKind>(rows[i].value_kind)});
  return copy;
}

// Keeps the addresses as plain numbers beside the copied contents, so a record tells a null name
// from an empty one. `count` is stored as given, even where copy_rows took nothing.
BrokerCall call_record(BrokerCall::Op op, intptr_t provider, const char* name, int32_t count,
                       const InterfaceEntry* rows) {
  return {op, provider, reinterpret_cast<uintptr_t>(name), name ? name : "", count,
          reinterpret_cast<uintptr_t>(rows), copy_rows(rows, count)};
}

}  // namespace

// Refers to the live log: later NUV_ calls append to it and may move its elements.
const std::vector<BrokerCall>& broker_calls() { return broker().calls; }
void clear_broker_calls() { broker().calls.clear(); }
void set_registration_refused(bool refused) { broker().refuse_registration = refused; }

intptr_t begin_provider() {
  Broker& b = broker();
  // Steps the counter by 16 and makes the result current: 0x10 first, then 0x20. 0 is the handle
  // before any provider has begun.
  b.current_provider = b.last_provider += 0x10;
  return b.current_provider;
}

// The pointer leads into the broker's vector, so a later registration or withdrawal can invalidate
// it. If a provider registered a name twice, the earlier table is found.
const Interface* find_interface(intptr_t provider, std::string_view name) {
  for (const Interface& table : broker().interfaces)
    if (table.provider == provider && table.name == name) return &table;
  return nullptr;
}

// Rows of different kinds may share a name, so both have to match.
const Row* find_row(const Interface& table, std::string_view name, EntryKind kind) {
  for (const Row& row : table.rows)
    if (row.kind == kind && row.name == name) return &row;
  return nullptr;
}

size_t interface_count(intptr_t provider) {
  const auto& all = broker().interfaces;
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const Interface& t) { return t.provider == provider; }));
}

}  // namespace qrx

using namespace qrx;

extern "C" {

QRX_HOST_API intptr_t QRX_CALL NUV_provider_library_handle(void) {
  Broker& b = broker();
  b.calls.push_back({BrokerCall::Op::ProviderHandle, b.current_provider, 0, {}, 0, 0, {}});
  return b.current_provider;
}

QRX_HOST_API int32_t QRX_CALL NUV_register_interface(intptr_t provider, const char* interface_name,
                                                     int32_t row_count, const InterfaceEntry* rows) {
  Broker& b = broker();
  // Logged before the checks, so that a refused registration shows in the record too.
  b.calls.push_back(call_record(BrokerCall::Op::Register, provider, interface_name, row_count, rows));
  const BrokerCall& call = b.calls.back();
  // Testing the copied rows also refuses null rows and counts outside 1 to 4096.
  if (b.refuse_registration || interface_name == nullptr || call.rows.empty()) return -1;
  b.interfaces.push_back({provider, call.name, call.rows});
  return 0;
}

QRX_HOST_API int32_t QRX_CALL NUV_unregister_interface(intptr_t provider, const char* interface_name,
                                                       int32_t row_count, const InterfaceEntry* rows) {
  Broker& b = broker();
  b.calls.push_back(call_record(BrokerCall::Op::Unregister, provider, interface_name, row_count, rows));
  // The name and rows are only logged: whichever table is named, all of this provider's go. Having
  // none registered still returns 0.
  std::erase_if(b.interfaces, [&](const Interface& t) { return t.provider == provider; });
  return 0;
}

}  // extern "C"
