#include "http/connection/body_store.h"

#include <algorithm>

#include "clog/clog.h"

namespace http {

void BodyStore::Prepare(uint64_t buffer, std::unique_ptr<SpoolFile> file,
                        std::shared_ptr<BodyBudget::Hold> memory) {
  Clear();
  file_ = std::move(file);
  memory_hold_ = std::move(memory);
  buffer_ = file_ ? buffer : std::numeric_limits<uint64_t>::max();
}

void BodyStore::Expect(uint64_t length) {
  // A body bound for its file from its first byte keeps nothing in memory;
  // one kept in memory gets its room at once (the parser has held the
  // length to the route's limit).
  if (file_ && length > buffer_) {
    Spill();
    return;
  }
  if (!file_) memory_.reserve(static_cast<size_t>(length));
}

bool BodyStore::Spill() {
  if (spilled_) return true;
  spilled_ = true;
  if (!memory_.empty() && !file_->Append(memory_)) return Failed();
  std::string().swap(memory_);
  // The body holds no memory from now on.
  if (memory_hold_) memory_hold_->Shrink(0);
  return true;
}

bool BodyStore::Failed() {
  failed_ = true;
  clog::Process().Error("a request body could not be written to its spool file",
                        {clog::Err(error())});
  return false;
}

bool BodyStore::Append(std::string_view bytes) {
  if (failed_) return false;
  if (!spilled_ && file_ && size_ + bytes.size() > buffer_ && !Spill()) return false;
  if (spilled_) {
    if (!file_->Append(bytes)) return Failed();
  } else {
    // Before the file takes over, memory grows within the buffer only (a
    // string's own growth may double past it).
    if (file_ && memory_.size() + bytes.size() > memory_.capacity()) {
      std::string larger;
      larger.reserve(static_cast<size_t>(std::min<uint64_t>(
          buffer_, std::max(2 * memory_.capacity(), memory_.size() + bytes.size()))));
      larger.append(memory_);
      memory_.swap(larger);
    }
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return true;
}

std::string BodyStore::error() const {
  if (!failed_) return {};
  return file_ ? file_->error() : std::string("no file");
}

core::Result<Body> BodyStore::Take() {
  if (failed_) return core::Fail(core::ErrorKind::kInternal, error());
  Body body;
  if (spilled_) {
    auto view = file_->View();
    if (!view) return core::Fail(view.error());
    body = Body(std::move(*view));
  } else {
    // A body that ended short of what it took holds no more memory than
    // its bytes take.
    if (memory_hold_) memory_hold_->Shrink(memory_.capacity());
    body = Body(std::move(memory_));
  }
  Clear();
  return body;
}

void BodyStore::Clear() {
  std::string().swap(memory_);
  file_.reset();
  memory_hold_.reset();
  buffer_ = std::numeric_limits<uint64_t>::max();
  size_ = 0;
  spilled_ = false;
  failed_ = false;
}

}  // namespace http
