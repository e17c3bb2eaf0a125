// The operator's toolbox of the admin API: one message or dead letter with its body, parking a
// message among the dead letters, pausing and resuming delivery, and a backup of the database.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay/admin.h"
#include "relay/admin_util.h"

namespace relay {

using namespace std::chrono_literals;
using namespace adminutil;

namespace {

// Whether s is valid UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
// above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length n and the top bits of the code point. The loop below
    // shifts in six bits per continuation byte: C3 A9 starts with cp = 0x03 and ends as (0x03 <<
    // 6) | 0x29 = 0xE9.
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      // Reached by 0x80 to 0xBF, a continuation byte with no lead, and by 0xF8 to 0xFF, which
      // start no sequence.
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs n bytes, indexed by n; the entries for 0 and 1 are never
    // used. C0 80 decodes to 0, which is below 0x80, so it is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The lead byte masks let F5 to F7 through, so the upper bound is needed too: F5 80 80 80
    // gives 0x140000. ED A0 80 gives 0xD800, a surrogate.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// Sized for padded output, four characters for each started group of three bytes: 5 bytes give 4 *
// ((5 + 2) / 3) = 8. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
// terminator.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n));
  return out;
}

// The body as a JSON string when it is text, else in base64 with "body_encoding" saying so.
void writeBody(base::JsonWriter& j, std::string_view body) {
  // An empty body counts as text, so it is written as an empty string without "body_encoding".
  if (validUTF8(body)) {
    j.Key("body").String(body);
  } else {
    j.Key("body").String(base64(body)).Key("body_encoding").String("base64");
  }
}

// The backup file, read a piece at a time by the connection that sends it.
class BackupSource final : public net::BodySource {
 public:
  explicit BackupSource(BackupFile f) : file_(std::move(f)) {}
  uint64_t Size() const override { return uint64_t(file_.Size()); }
  // Returns at most max bytes from the current offset and moves the offset on by what was read. An
  // empty string means the end of the file; a failed read leaves the offset where it was.
  base::Result<std::string> Read(size_t max) override {
    std::string out(max, '\0');
    ssize_t n;
    do {
      // pread takes the position from offset_, so the descriptor's own file position plays no
      // part. A call interrupted by a signal is repeated.
      n = ::pread(file_.Fd(), out.data(), max, off_t(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(std::string("read backup file: ") + std::strerror(errno));
    out.resize(size_t(n));
    offset_ += uint64_t(n);
    return out;
  }

 private:
  BackupFile file_;
  uint64_t offset_ = 0;
};

}  // namespace

// The store's answer has two layers: a failed result is a 500, while a successful result holding
// nothing is a 404. Only after both checks may the message be dereferenced.
void AdminHandler::getMessage(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid message ID", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  auto m = store_.GetMessage(c.ctx, *id);
  if (!m) {
    logger_.Error("failed to get message", {{"id", *id}, {"error", m.error()}});
    net::Error(w, "Failed to get message", 500);
    return;
  }
  if (!*m) {
    net::Error(w, "Message not found", 404);
    return;
  }
  const Message& msg = **m;
  base::JsonWriter j;
  // openMessage begins the JSON object and leaves it open; the fields below go into the same
  // object until EndObject.
  openMessage(j, msg, now());
  j.Key("body_size").Int(msg.BodySize).Key("remote_addr").String(msg.RemoteAddr);
  // Optional fields are left out when unset rather than sent empty.
  if (!msg.Signature.empty()) j.Key("signature").String(msg.Signature);
  j.Key("status").String(msg.Status).Key("attempts").Int(msg.Attempts);
  if (msg.LastAttempt) j.Key("last_attempt").String(base::FormatRFC3339UTC(*msg.LastAttempt));
  if (!msg.LastError.empty()) j.Key("last_error").String(msg.LastError);
  writeBody(j, msg.Body);
  j.EndObject();
  logger_.Info("message shown via admin API", {{"id", *id}});
  net::WriteJSON(w, 200, j.str());
}

// Follows the same steps as getMessage, with the dead letter's own opening fields and the reason
// it was moved.
void AdminHandler::getDeadLetter(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid dead letter ID", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  auto got = store_.GetDeadLetter(c.ctx, *id);
  if (!got) {
    logger_.Error("failed to get dead letter", {{"id", *id}, {"error", got.error()}});
    net::Error(w, "Failed to get dead letter", 500);
    return;
  }
  if (!*got) {
    net::Error(w, "Dead letter not found", 404);
    return;
  }
  const DeadLetter& d = **got;
  base::JsonWriter j;
  openDeadLetter(j, d, now());
  j.Key("body_size").Int(d.BodySize).Key("remote_addr").String(d.RemoteAddr).Key("attempts").Int(d.Attempts);
  if (!d.LastError.empty()) j.Key("last_error").String(d.LastError);
  if (!d.Reason.empty()) j.Key("reason").String(d.Reason);
  writeBody(j, d.Body);
  j.EndObject();
  logger_.Info("dead letter shown via admin API", {{"id", *id}});
  net::WriteJSON(w, 200, j.str());
}

// Holds the id at the gate, moves the row, then releases the id. The move must stay between Hold
// and Release so that it does not overlap a delivery attempt.
void AdminHandler::deadLetterMessage(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid message ID", 400);
    return;
  }
  // A message in flight is moved once its attempt has ended, which the forward time-out bounds.
  const base::Duration wait =
      config_.ForwardTimeout.count() > 0 ? config_.ForwardTimeout : base::Duration(30s);
  // The extra 10 s leaves time for the move after the longest wait: a 30 s forward time-out gives
  // 40 s in all.
  ScopedContext c(r.ctx, wait + 10s);
  // Without a gate the move goes straight to the store. When Hold fails the id is not held, so
  // this path returns without Release.
  if (gate_ && !gate_->Hold(c.ctx, *id)) {
    base::Error e = c.ctx.Err().value_or(base::Context::CanceledError());
    logger_.Error("failed to move message", {{"id", *id}, {"error", e}});
    net::Error(w, "Failed to move message", 500);
    return;
  }
  auto moved = store_.MoveMessageToDead(c.ctx, *id, "manual", std::nullopt);
  // Released before the outcome is examined, so neither early return below can leave the id held.
  // The flag is true only when the store succeeded and there was a message to move.
  if (gate_) gate_->Release(*id, moved && *moved);
  if (!moved) {
    logger_.Error("failed to move message", {{"id", *id}, {"error", moved.error()}});
    net::Error(w, "Failed to move message", 500);
    return;
  }
  if (!*moved) {
    net::Error(w, "Message not found", 404);
    return;
  }
  // Counted only once the move has taken place; a missing message or a store error leaves the
  // metric alone.
  metrics_.RecordDeadLetter("manual");
  logger_.Info("message moved to dead letters via admin API", {{"id", *id}, {"dead_letter_id", **moved}});
  base::JsonWriter j;
  j.BeginObject()
      .Key("dead_letter_id")
      .Int(**moved)
      .Key("message")
      .String("Message moved to dead letters")
      .Key("moved")
      .Int(*id)
      .EndObject();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::pauseDelivery(net::ResponseWriter& w, net::Request& r) {
  setPaused(w, r, true);
}

void AdminHandler::resumeDelivery(net::ResponseWriter& w, net::Request& r) {
  setPaused(w, r, false);
}

// Pausing while paused (or resuming while running) answers the same and records nothing.
void AdminHandler::setPaused(net::ResponseWriter& w, net::Request& r, bool paused) {
  ScopedContext c(r.ctx, 10s);
  // The result's value tells whether the stored state changed, which is apart from whether the
  // call succeeded.
  auto changed = store_.SetDeliveryPaused(c.ctx, paused);
  if (!changed) {
    logger_.Error(paused ? "failed to pause delivery" : "failed to resume delivery",
                  {{"error", changed.error()}});
    net::Error(w, paused ? "Failed to pause delivery" : "Failed to resume delivery", 500);
    return;
  }
  // Set even when nothing changed, so the metric agrees with the stored state; the change counter
  // and the log record below are for real changes only.
  metrics_.RecordDeliveryPaused(paused);
  if (*changed) {
    metrics_.RecordPauseChange(paused);
    logger_.Info(paused ? "delivery paused via admin API" : "delivery resumed via admin API");
  }
  base::JsonWriter j;
  j.BeginObject()
      .Key("message")
      .String(paused ? "Delivery paused" : "Delivery resumed")
      .Key("paused")
      .Bool(paused)
      .EndObject();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::backup(net::ResponseWriter& w, net::Request& r) {
  // A database on a server is backed up with that server's tools, which the answer names.
  if (auto elsewhere = store_.BackupElsewhere()) {
    net::Error(w, *elsewhere, 501);
    return;
  }
  // Copying a large database takes a while; the client going away ends it at once.
  ScopedContext c(r.ctx, 10min);
  // The steady clock keeps the duration right if the wall clock is stepped during the copy.
  const auto started = std::chrono::steady_clock::now();
  auto file = store_.Backup(c.ctx);
  if (!file) {
    metrics_.RecordBackup(false);
    logger_.Error("failed to back up database", {{"error", file.error()}});
    net::Error(w, "Failed to back up database", 500);
    return;
  }
  // Read now because the file is moved into the body source below, while the size is still needed
  // for the fallback and the log.
  const int64_t size = file->Size();
  const auto took = std::chrono::steady_clock::now() - started;
  std::string stamp = base::FormatRFC3339UTC(now());  // 2027-01-03T10:00:00Z
  // Leaves 20270103T100000Z, without the colons that some file systems refuse in names.
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  w.Header().Set("Content-Type", "application/vnd.sqlite3");
  w.Header().Set("Content-Disposition", "attachment; filename=\"quillet-backup-" + stamp + ".db\"");
  // A null return means the writer took the source; otherwise the source comes back and is read
  // here.
  if (auto back = w.SetBodySource(std::make_unique<BackupSource>(std::move(*file)))) {
    // A writer that cannot stream (HTTP/2) takes the copy whole.
    std::string all;
    all.reserve(size_t(size));
    while (all.size() < size_t(size)) {
      // Pieces are at most 1 MiB, and the last is cut to what remains: 2.5 MiB is read as 1, 1 and
      // 0.5.
      auto piece = back->Read(size_t(std::min<int64_t>(size - int64_t(all.size()), 1 << 20)));
      // An empty piece before the full size would otherwise keep the loop running forever, so it
      // counts as a failure.
      if (!piece || piece->empty()) {
        // Nothing has been sent yet, so a 500 can still be answered; without this header the error
        // text is not offered as a download.
        w.Header().Del("Content-Disposition");
        metrics_.RecordBackup(false);
        logger_.Error("failed to back up database",
                      {{"error", piece ? base::Error("backup file ended early") : piece.error()}});
        net::Error(w, "Failed to back up database", 500);
        return;
      }
      all += *piece;
    }
    w.WriteHeader(200);
    w.Write(all);
  } else {
    w.WriteHeader(200);
  }
  metrics_.RecordBackup(true);
  logger_.Info("database backed up via admin API",
               {{"bytes", size}, {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(took)}});
}

}  // namespace relay
