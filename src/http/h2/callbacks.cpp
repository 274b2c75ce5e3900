// The session's callbacks: libnghttp2 reports frames, headers and body
// bytes here, and asks here for the answers' bytes.
#include "http/h2/codec.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <list>
#include <utility>

#include "base/strings.hpp"
#include "http/h2/stream.hpp"
#include "http/request_steps.hpp"

namespace ostrivo {

using namespace h2;

namespace {

Http2Codec& codecOf(void* user) { return *static_cast<Http2Codec*>(user); }

}  // namespace

// The session's callbacks, with access to the codec.
struct Http2Codec::Callbacks {
  static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Http2Codec& c = codecOf(user);
    bool headFrame = hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION;
    if (hd->type == NGHTTP2_HEADERS) {
      c.headBytes_ = 0;
      c.headStarted_ = c.turnNow();
    } else if (hd->type != NGHTTP2_CONTINUATION) {
      // Only CONTINUATION may follow an unfinished head: whatever head came
      // before (one the session refused included) is over.
      c.headStarted_.reset();
    }
    if (headFrame) {
      // A head is bounded in the bytes that carry it, frame headers
      // included, so that a flood of tiny CONTINUATION frames is too.
      c.headBytes_ += hd->length + kFrameHeaderSize;
      if (c.headBytes_ > c.limits_.headLimit + kFrameHeaderSize) c.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    }
    bool empty = hd->length == 0 && ((hd->type == NGHTTP2_DATA && !(hd->flags & NGHTTP2_FLAG_END_STREAM)) ||
                                     (headFrame && !(hd->flags & NGHTTP2_FLAG_END_HEADERS)));
    if (empty || hd->type == NGHTTP2_PRIORITY) c.spendIdleFrame();
    return 0;
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = newStream();
    stream->id = frame->hd.stream_id;
    stream->started = Clock::now();
    c.lastFound_ = stream.get();  // its fields come next
    c.streams_[stream->id] = std::move(stream);
    c.activity_ = c.turnNow();
    c.updateInFlight();
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameData, std::size_t nameSize,
                    const std::uint8_t* valueData, std::size_t valueSize, std::uint8_t, void* user) {
    Http2Codec& c = codecOf(user);
    // Trailers carry nothing a handler reads.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = c.find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->headSize += nameSize + valueSize + 32;
    if (stream->headSize > c.limits_.headLimit) stream->headTooLarge = true;
    if (stream->headTooLarge) return 0;  // decoded on (HPACK needs it), kept no more
    std::string_view name = bytesView(nameData, nameSize), value = bytesView(valueData, valueSize);
    if (name == ":method") stream->ctx->req.setMethod(value);
    else if (name == ":path") stream->ctx->req.setTarget(value);
    else if (name == ":authority") stream->authority = value;
    else if (name == "cookie") stream->cookie += (stream->cookie.empty() ? "" : "; ") + std::string(value);
    else if (name.empty() || name[0] != ':') stream->ctx->req.addField(name, value);
    return 0;
  }

  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        c.headStarted_.reset();
        Stream* stream = c.find(frame->hd.stream_id);
        if (!stream) break;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          stream->requestComplete = ends;
          c.startRequest(*stream);
        } else if (ends) {
          c.bodyEnded(*stream);  // trailers end the body
        }
        break;
      }
      case NGHTTP2_DATA:
        if (ends)
          if (Stream* stream = c.find(frame->hd.stream_id)) c.bodyEnded(*stream);
        break;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.spendIdleFrame();
        break;
      case NGHTTP2_RST_STREAM:
        if (Stream* stream = c.find(frame->hd.stream_id)) stream->peerReset = true;
        // Every stream the peer cancels may have cost work for nothing, and
        // rapid reset (streams opened and cancelled at once) is a flood of
        // them: they spend the budget of frames that do no work, whatever
        // the flood's timing, and past it the connection ends at once.
        c.spendIdleFrame();
        break;
      default: break;
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                       void* user) {
    Http2Codec& c = codecOf(user);
    c.bodyProgress_ = c.turnNow();
    c.bodyBytes_ += size;
    Stream* stream = c.find(id);
    if (!stream || stream->tooLarge || stream->answered) return 0;  // dropped
    stream->received += size;
    bool over = stream->received > stream->bodyLimit;
    if (stream->sink) {
      if (over) return c.endStreamedBody(*stream, BodySink::End::TooLarge), 0;
      try {
        stream->sink->write(bytesView(data, size));
      } catch (...) {
        c.endStreamedBody(*stream, BodySink::End::Broken);
      }
      return 0;
    }
    if (stream->dispatched) return 0;
    if (over) {
      // Answered 413 at once; the rest of the body is dropped.
      stream->tooLarge = true;
      stream->ctx->req.body.clear();
      c.ready_.push_back(id);
      return 0;
    }
    stream->ctx->req.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
    // Answered before the request's body ended (413, an error): the rest of
    // it is not wanted (RFC 9113, 8.1).
    Stream* stream = c.find(frame->hd.stream_id);
    if (stream && !stream->requestComplete)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    codecOf(user).closeStream(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* into, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Http2Codec& c = codecOf(user);
    Stream* stream = c.find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    c.sendProgress_ = c.turnNow();
    std::size_t n = 0;
    switch (stream->source) {
      case Stream::Source::None: break;
      case Stream::Source::Bytes: {
        ssize_t got = nextHeldFrame(stream->bytes, stream->bytesSent, length, flags);
        c.answerBytes_ += static_cast<std::uint64_t>(got);
        return got;
      }
      case Stream::Source::File: {
        if (std::string_view held = stream->file.held(); !held.empty()) {
          ssize_t got = nextHeldFrame(held, stream->fileSent, length, flags);
          c.answerBytes_ += static_cast<std::uint64_t>(got);
          return got;
        }
        std::uint64_t left = stream->file.size() - stream->fileSent;
        ssize_t got = stream->file.readAt(stream->fileSent, into, std::min<std::uint64_t>(length, left));
        // The file shrank under the answer, or failed: the stream is reset.
        if (left > 0 && got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        stream->fileSent += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
        c.answerBytes_ += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
        if (stream->fileSent == stream->file.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return std::max<ssize_t>(got, 0);
      }
      case Stream::Source::Events:
        while (n < length && !stream->events.empty()) {
          std::string& front = stream->events.front();
          std::size_t take = std::min(length - n, front.size() - stream->eventOffset);
          std::memcpy(into + n, front.data() + stream->eventOffset, take);
          n += take;
          stream->eventOffset += take;
          stream->eventBytes -= take;
          if (stream->eventOffset == front.size()) {
            stream->events.pop_front();
            stream->eventOffset = 0;
          }
        }
        if (n > 0) stream->lastEvent = Clock::now();
        if (n == 0 && !stream->eventsEnded) return NGHTTP2_ERR_DEFERRED;
        if (stream->events.empty() && stream->eventsEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }

  // A DATA frame of held bytes that readBody left in place: its header, then
  // its bytes straight into the output (no padding is ever asked for).
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                      nghttp2_data_source*, void* user) {
    Http2Codec& c = codecOf(user);
    Stream* stream = c.find(frame->hd.stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    bool bytes = stream->source == Stream::Source::Bytes;
    std::string_view held = bytes ? std::string_view(stream->bytes) : stream->file.held();
    // readBody counted the frame's bytes as sent when it sized the frame.
    std::uint64_t end = bytes ? stream->bytesSent : stream->fileSent;
    c.output_.append(reinterpret_cast<const char*>(frameHead), kFrameHeaderSize);
    c.output_.append(held.substr(static_cast<std::size_t>(end - length), length));
    // A full batch goes out before the next frame is made.
    return c.output_.size() >= kOutputBatch ? NGHTTP2_ERR_PAUSE : 0;
  }
};
ssize_t h2::readAnswerBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  return Http2Codec::Callbacks::readBody(session, id, buffer, length, flags, source, user);
}

void Http2Codec::setCallbacks(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClosed);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::sendData);
}

}  // namespace ostrivo
