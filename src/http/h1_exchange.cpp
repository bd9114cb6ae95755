#include "http/h1_exchange.hpp"

#include <vector>

namespace onesite::http {

namespace {

// Exchanges a thread keeps for its next requests. Only requests in hand hold
// one, so a few serve a busy thread; a burst of slow ones allocates afresh.
constexpr std::size_t kPoolLimit = 16;
// The most a pooled buffer keeps: the response buffer and a small file with
// its head fit; a large head or body gives its memory back when it ends.
constexpr std::size_t kKeptBuffer = 16 * 1024 + 1024;

struct ExchangePool {
  std::vector<std::unique_ptr<Exchange>> free;
};
thread_local ExchangePool exchangePool;

void clearAndBound(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) std::string().swap(s);
  else s.clear();
}

}  // namespace

void ExchangeDeleter::operator()(Exchange* e) const {
  std::unique_ptr<Exchange> owned(e);
  if (exchangePool.free.size() >= kPoolLimit) return;
  e->pos = e->len = 0;
  if (e->data.capacity() > kKeptBuffer) {
    std::string fresh(kInitialReadBuffer, '\0');
    e->data.swap(fresh);
  }
  e->head.headers.clear();
  clearAndBound(e->head.pathStorage, kKeptBuffer);
  e->response.clear();
  e->frozen.clear();
  clearAndBound(e->out, kKeptBuffer);
  clearAndBound(e->body, kKeptBuffer);
  clearAndBound(e->scratch, kKeptBuffer);
  if (e->fileBytes.capacity() > kKeptBuffer) e->fileBytes.release();
  if (e->fieldOrder.capacity() > 256) std::vector<std::uint32_t>().swap(e->fieldOrder);
  exchangePool.free.push_back(std::move(owned));
}

ExchangePtr acquireExchange() {
  if (!exchangePool.free.empty()) {
    Exchange* e = exchangePool.free.back().release();
    exchangePool.free.pop_back();
    return ExchangePtr(e);
  }
  auto* e = new Exchange;
  e->data.resize(kInitialReadBuffer);
  e->out.reserve(512);
  e->body.reserve(kResponseBufferSize);
  return ExchangePtr(e);
}

}  // namespace onesite::http
