// Included before Asio's compiled sources (boost_impl.cpp, see
// CMakeLists.txt), and nowhere else: Asio's reactor takes the record it keeps
// for each registered socket (its descriptor state) from packed blocks.
//
// The reactor never frees such a record: a closed socket's record waits in
// the reactor's free list for the next socket. Each networking thread accepts
// its own connections, so during a flood its records would be made one by
// one among the connections' buffers, parsers and TLS objects in the thread's
// arena; once the flood ends, those are freed, but each record left keeps its
// page resident, a page for every connection of the flood. Packed in blocks
// of their own, the records of 10,000 connections take 2 MB.
#pragma once
// The reactor's header needs the scheduler's, which the io_context's brings.
#include <boost/asio/io_context.hpp>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

#include <new>

#include "platform/memory.hpp"

namespace boost::asio::detail {

static_assert(sizeof(epoll_reactor::descriptor_state) <= ostrivo::kPackedRecordMost);

// The reactor's pool makes its records with the lock flag (object_pool::alloc).
template <>
inline epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* memory = ostrivo::takePackedRecord(sizeof(epoll_reactor::descriptor_state));
  return new (memory) epoll_reactor::descriptor_state(locking);
}

template <>
inline void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  ostrivo::givePackedRecord(state);
}

}  // namespace boost::asio::detail
