#include "http/h1_exchange.hpp"

#include <vector>

namespace onesite::http {

namespace {

constexpr std::size_t kPoolLimit = 1024;

struct ExchangePool {
  std::vector<std::unique_ptr<Exchange>> free;
};
thread_local ExchangePool exchangePool;

}  // namespace

void ExchangeDeleter::operator()(Exchange* e) const {
  std::unique_ptr<Exchange> owned(e);
  e->pos = e->len = 0;
  if (e->data.size() > 4 * kInitialReadBuffer) {
    e->data.resize(kInitialReadBuffer);
    e->data.shrink_to_fit();
  }
  e->head.headers.clear();
  e->response.clear();
  e->frozen.clear();
  e->out.clear();
  e->body.clear();
  if (exchangePool.free.size() < kPoolLimit) exchangePool.free.push_back(std::move(owned));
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
