// The message catalog reader: a catalog's text, and the texts of its
// messages expanded with inserts and looked up as the message services do;
// the same text also read from a file.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tunms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qvn::fuzz::Bytes(data, size);
  const std::vector<std::string> inserts = {"one", "%2", "", "%%", "five"};
  if (auto catalog = qvn::fw::MessageCatalog::Parse(text)) {
    size_t n = 0;
    for (const auto& [id, message] : catalog->Entries()) {
      qvn::fw::ExpandCatalogText(message, inserts);
      catalog->Find(id + "  ");
      if (++n == 16) break;
    }
  }
  qvn::fw::ExpandCatalogText(text, inserts);

  const std::string path = qvn::fuzz::WriteTempFile("catalog.msg", text);
  int code = 0;
  std::string error;
  qvn::fw::MessageCatalog::Load(path, &code, &error);
  return 0;
}
