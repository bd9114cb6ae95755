// A session's state while its connection waits without a task, and taking
// it up again. Of an idle session only this survives: the settings, windows
// and stream ids that frames to come are checked against, and both HPACK
// tables, which the client's and our header blocks refer to. Stream
// objects, buffers, the field block state and the scheduler are made again.
#include <cstring>
#include <string>

#include "http/h2_session.hpp"

namespace onesite::http::h2 {

namespace {

// The fixed part of the block, after its size.
struct Kept {
  std::int64_t peerInitialWindow;
  std::int64_t connSendWindow;
  std::int64_t connReceiveWindow;
  std::uint32_t connUnacknowledged;
  std::uint32_t peerMaxFrame;
  std::uint32_t lastClientStream;
  std::uint32_t resets;  // ids that follow
  std::uint32_t nextReset;
  bool settingsAcked;
};

}  // namespace

std::size_t ParkedSession::size() const {
  if (!block_) return 0;
  std::uint32_t n;
  std::memcpy(&n, block_.get(), sizeof n);
  return n;
}

bool Session::mayPark() const {
  return idle() && reader_ == ReaderState::frames && ending_ == Ending::none && !dead_ && !closeArmed_;
}

void Session::park(ParkedSession& into) {
  // Made here, then copied into a block of its size.
  thread_local std::string scratch;
  scratch.assign(sizeof(std::uint32_t), '\0');
  const Kept kept{peerInitialWindow_,  connSendWindow_, connReceiveWindow_,
                  connUnacknowledged_, peerMaxFrame_,   lastClientStream_,
                  static_cast<std::uint32_t>(recentResets_.size()), static_cast<std::uint32_t>(nextReset_),
                  settingsAcked_};
  scratch.append(reinterpret_cast<const char*>(&kept), sizeof kept);
  if (!recentResets_.empty())
    scratch.append(reinterpret_cast<const char*>(recentResets_.data()), recentResets_.size() * sizeof(std::uint32_t));
  decoder_.save(scratch);
  encoder_.save(scratch);
  const auto n = static_cast<std::uint32_t>(scratch.size());
  std::memcpy(scratch.data(), &n, sizeof n);
  into.block_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::memcpy(into.block_.get(), scratch.data(), n);
  if (scratch.capacity() > 16 * 1024) std::string().swap(scratch);
}

Session::Session(Events& events, Handler& handler, std::string_view remote, const TlsState* tls,
                 const boost::asio::any_io_executor& ex, ParkedSession& parked)
    : Session(events, handler, remote, tls, ex) {
  if (!parked) return;  // a new connection
  const std::size_t size = parked.size();
  std::span<const std::uint8_t> in(parked.block_.get(), size);
  in = in.subspan(std::min(in.size(), sizeof(std::uint32_t)));
  Kept kept{};
  bool ok = in.size() >= sizeof kept;
  if (ok) {
    std::memcpy(&kept, in.data(), sizeof kept);
    in = in.subspan(sizeof kept);
    ok = in.size() >= std::size_t{kept.resets} * sizeof(std::uint32_t) && kept.resets <= kRecentResets;
  }
  if (ok) {
    recentResets_.resize(kept.resets);
    if (kept.resets > 0) std::memcpy(recentResets_.data(), in.data(), kept.resets * sizeof(std::uint32_t));
    in = in.subspan(kept.resets * sizeof(std::uint32_t));
    ok = decoder_.restore(in) && encoder_.restore(in) && in.empty();
  }
  parked.block_.reset();
  // Past the preface and the client's first SETTINGS, as when it parked.
  reader_ = ReaderState::frames;
  need_ = kFrameHeaderSize;
  received_ = 2;
  if (!ok) {
    // Only a fault of park() could lead here. The connection ends as one
    // whose state is lost, with a GOAWAY the shell sends when it starts
    // (no event reaches it from its constructor).
    reader_ = ReaderState::closed;
    ending_ = Ending::failed;
    error_ = {ErrorCode::InternalError, "parked state unreadable"};
    appendGoaway(ctrl_, 0, ErrorCode::InternalError, {});
    return;
  }
  peerInitialWindow_ = kept.peerInitialWindow;
  connSendWindow_ = kept.connSendWindow;
  connReceiveWindow_ = kept.connReceiveWindow;
  connUnacknowledged_ = kept.connUnacknowledged;
  peerMaxFrame_ = kept.peerMaxFrame;
  lastClientStream_ = kept.lastClientStream;
  nextReset_ = kept.nextReset;
  settingsAcked_ = kept.settingsAcked;
}

}  // namespace onesite::http::h2
