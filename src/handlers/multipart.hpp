// A multipart/form-data parser that takes the body piece by piece as it
// arrives, so a large file part never sits in memory whole.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo {

struct MultipartPartHeader {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present for a file part
};

class MultipartParser {
 public:
  // Called when a part's header is complete; return true to receive its data.
  using OnPart = std::function<bool(const MultipartPartHeader&)>;
  // Data of a part that asked for it, in order; then an empty call at its end.
  using OnData = std::function<void(std::string_view data, bool partEnd)>;

  MultipartParser(std::string boundary, OnPart onPart, OnData onData);

  void feed(std::string_view piece);
  // True when the closing delimiter was seen and nothing went wrong.
  bool complete() const { return state_ == State::Epilogue; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State { Preamble, AfterDelimiter, Header, Body, Epilogue, Failed };
  void step();
  bool parseHeader(std::string_view block);
  void emit(std::string_view data);

  std::string delimiter_;  // CRLF "--" boundary
  OnPart onPart_;
  OnData onData_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet decided on; at most a delimiter plus a header
  bool wanted_ = false;
};

// The boundary of a "multipart/form-data" content type; nullopt for any
// other type or a missing boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// The parameters of a header value such as Content-Disposition, as
// "name" -> value (quoted strings unescaped, RFC 2231 "name*" decoded).
std::optional<std::string> headerParameter(std::string_view value, std::string_view name);

}  // namespace ostrivo
