// Form bodies as clients send them: URL-encoded and multipart.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "services/form.hpp"

using namespace ostrivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string boundary = in.ConsumeRandomLengthString(72);
  std::string body = in.ConsumeRemainingBytesAsString();
  FormFields encoded = parseUrlEncoded(body);
  FormFields multipart = parseMultipart(body, boundary);
  FormFields fixed = parseMultipart(body, "XB");
  (void)formValue(encoded, "user");
  (void)formValue(multipart, "user");
  (void)fixed;

  // The same through the request's content type, as the services read it.
  std::string type;
  for (char c : boundary)
    if (c != '\r' && c != '\n' && c != '\0') type += c;
  for (std::string contentType : {"multipart/form-data; boundary=" + type, "application/x-www-form-urlencoded; " + type}) {
    Context ctx;
    ctx.req.addField("Content-Type", contentType);
    ctx.req.body = body;
    parseForm(ctx);
  }
  return 0;
}
