// Form bodies as clients send them: URL-encoded and multipart.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "services/form.hpp"

using namespace ostrivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string boundary = in.ConsumeRandomLengthString(72);
  std::string body = in.ConsumeRemainingAsString();
  FormFields encoded = parseUrlEncoded(body);
  FormFields multipart = parseMultipart(body, boundary);
  FormFields fixed = parseMultipart(body, "XB");
  (void)formValue(encoded, "user");
  (void)formValue(multipart, "user");
  (void)fixed;
  return 0;
}
