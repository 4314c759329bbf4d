// qvnclient's reader of the agent's answer: whatever is sent to the client
// from the port, in every output form it has. The first byte picks the form.
#include <sstream>

#include "answer.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qvn::fwclient::AnswerOptions options;
  options.json = (data[0] & 1) != 0;
  options.stream = (data[0] & 2) != 0;
  options.columnsCommand = (data[0] & 4) != 0;
  if (data[0] & 8) options.wanted = {"a", "N"};
  std::ostringstream out, err;
  qvn::fwclient::ReadAnswer(qvn::fuzz::Bytes(data + 1, size - 1), options, out, err);
  return 0;
}
