/*
 * Splits a multipart/form-data body that arrives in pieces of any size, handing out part headers
 * and data through two callbacks. The parser is built with the boundary from the content type and
 * fed the body in order. Fed bytes join one pending buffer, which a state machine consumes:
 * preamble, delimiter, header, body, then delimiter again until the closing one. What cannot be
 * decided yet stays in the buffer for the next piece. Once the form has ended or failed, further
 * input is ignored.
 */
#include "handlers/multipart.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// With a boundary accepted by formBoundary the delimiter has at most 74 bytes, so at most 73 are
// held back while a body is searched.
constexpr std::size_t kMaxBoundary = 70;

// Splits "type; a=1; b=\"x;y\"" into its parameters.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash takes the next character literally: "a\"b" gives a"b. A semicolon within the
        // quotes stays in the text.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i++];
      }
      if (i < value.size()) ++i;  // closing quote
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      text = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(text));
  }
  return out;
}

// RFC 2231 "charset'language'percent-encoded"; only UTF-8 and US-ASCII.
std::optional<std::string> decodeExtended(std::string_view text) {
  std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = lower(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // For "UTF-8''na%C3%AFve.txt" the quotes stand at 5 and 6, the language between them is empty
  // and ignored, and "na%C3%AFve.txt" is decoded.
  return percentDecode(text.substr(second + 1), false);
}

}  // namespace

std::optional<std::string> headerParameter(std::string_view value, std::string_view name) {
  std::optional<std::string> plain;
  for (auto& [key, text] : parameters(value)) {
    // The starred form wins wherever it stands; when it cannot be decoded, the plain one still
    // serves. Of repeated plain ones the first counts. Keys are already lowered, so name must be
    // given in lower case.
    if (key == std::string(name) + "*") {
      if (auto decoded = decodeExtended(text)) return decoded;
    } else if (key == name && !plain) {
      plain = text;
    }
  }
  return plain;
}

std::optional<std::string> formBoundary(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

MultipartParser::MultipartParser(std::string boundary, OnPart onPart, OnData onData)
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onData_(std::move(onData)) {
  // The first delimiter may stand at the very start, without a line break.
  pending_ = "\r\n";
}

void MultipartParser::feed(std::string_view piece) {
  if (state_ == State::Epilogue || state_ == State::Failed) return;
  pending_.append(piece);
  step();
}

void MultipartParser::emit(std::string_view data) {
  // Empty data is dropped, so an empty piece reaches onData_ only with the end mark. The view
  // points into pending_, which is erased right after the call, so the callback must copy what it
  // keeps.
  if (wanted_ && !data.empty()) onData_(data, false);
}

void MultipartParser::step() {
  while (true) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could still be the start of a delimiter.
          std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // With boundary "XY" the delimiter has 6 bytes and 5 are kept: of 20 pending bytes 15
          // are surely data.
          std::size_t sure = pending_.size() - keep;
          if (state_ == State::Body) emit(std::string_view(pending_).substr(0, sure));
          pending_.erase(0, sure);
          return;
        }
        // A delimiter is followed by "--", blanks or a line break; anything
        // else makes it part of the data.
        std::size_t after = at + delimiter_.size();
        // The byte after the delimiter, or the second of two dashes, may not have arrived. The
        // delimiter then stays whole at the front of the buffer and is found again with the next
        // piece.
        bool needMore = pending_.size() <= after || (pending_[after] == '-' && pending_.size() <= after + 1);
        if (needMore) {
          if (state_ == State::Body) emit(std::string_view(pending_).substr(0, at));
          pending_.erase(0, at);
          return;
        }
        char next = pending_[after];
        bool isDelimiter =
            next == ' ' || next == '\t' || next == '\r' || next == '\n' || (next == '-' && pending_[after + 1] == '-');
        if (!isDelimiter) {
          // With boundary "ab", "\r\n--abc" is data. Only its first byte is given up, so the
          // search moves on and still finds a delimiter starting in the rest.
          if (state_ == State::Body) emit(std::string_view(pending_).substr(0, at + 1));
          pending_.erase(0, at + 1);
          continue;
        }
        if (state_ == State::Body) {
          emit(std::string_view(pending_).substr(0, at));
          // A wanted part gets this end mark even when it is empty. A body that breaks off never
          // sends it, so the part is complete only once it comes.
          if (wanted_) onData_({}, true);
          wanted_ = false;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // "--" closes the form; otherwise optional blanks and a line break.
        std::size_t i = 0;
        // A closing pair is already here in full, since the previous state waited for the second
        // dash.
        if (pending_.size() >= 2 && pending_.compare(0, 2, "--") == 0) {
          state_ = State::Epilogue;
          pending_.clear();
          return;
        }
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // The blanks are limited by their count, so that the answer does not
        // depend on where the body's pieces happen to end.
        if (i > 2 * kMaxBoundary) {
          state_ = State::Failed;
          return;
        }
        if (pending_.size() < i + 2) return;
        if (pending_.compare(i, 2, "\r\n") != 0) {
          state_ = State::Failed;
          return;
        }
        pending_.erase(0, i + 2);
        state_ = State::Header;
        break;
      }
      case State::Header: {
        std::string_view block;
        std::size_t consumed = 0;
        // A lone "\r" fails this test and the search below, so it waits for the next piece.
        if (pending_.compare(0, 2, "\r\n") == 0) {
          consumed = 2;  // a part without header lines
        } else {
          std::size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending_.size() > kMaxHeader) state_ = State::Failed;
            return;
          }
          block = std::string_view(pending_).substr(0, end);
          consumed = end + 4;
        }
        // The size is tested here too because an overlong block and its end can come in one piece.
        // The block points into pending_, so it must be parsed before the erase.
        if (block.size() > kMaxHeader || !parseHeader(block)) {
          state_ = State::Failed;
          return;
        }
        pending_.erase(0, consumed);
        state_ = State::Body;
        break;
      }
      case State::Epilogue:
      case State::Failed: return;
    }
  }
}

bool MultipartParser::parseHeader(std::string_view block) {
  MultipartPartHeader header;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    // A line without a colon fails the whole form, not just this part.
    if (colon == std::string_view::npos) return false;
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = trim(line.substr(colon + 1));
    std::size_t semi = value.find(';');
    // Parts of another disposition have no form name and are skipped.
    if (lower(trim(value.substr(0, semi))) != "form-data") continue;
    header.name = headerParameter(value, "name").value_or("");
    header.filename = headerParameter(value, "filename");
  }
  // Asked also for a part without a form-data disposition, whose header then keeps its initial
  // values. The answer decides whether this part's data and end mark reach onData_.
  wanted_ = onPart_(header);
  return true;
}

}  // namespace ostrivo
