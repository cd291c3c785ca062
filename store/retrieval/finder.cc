#include "retrieval/finder.h"

#include <vector>

#include "index/registerstorage.h"

namespace finder {

base::PrintValue ToPrintValue(const RefreshResult& r) {
  return base::PrintValue::Record({{"Opened", base::ToPrintValue(r.Opened)},
                                   {"Closed", base::ToPrintValue(r.Closed)}});
}

const std::string& PCAPGlobalHeader() {
  static const std::string h = [] {
    std::string s;
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto put16 = [&](uint16_t v) {
      s.push_back(static_cast<char>(v & 0xff));
      s.push_back(static_cast<char>(v >> 8));
    };
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65536);
    put32(1);
    return s;
  }();
  return h;
}

void RegisterReadKinds() { store::RegisterStorage(); }

}  // namespace finder
