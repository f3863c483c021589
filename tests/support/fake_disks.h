#pragma once
// A disk backend of scripted answers for the tests of the endpoints: each question of the disk
// table answers what the test set, a value or a disk error in the table's own words, so that a
// test asserts what the service makes of an answer and no platform's behaviour. It records what
// it was asked and which disks and guest readers are open. A guest reader reads fake_byte(i) at
// each guest offset i below the virtual size.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vdisk/disk.h"

namespace vdiskd::testing {

struct FakeDiskAnswers {
  std::optional<vdisk::DiskError> open_error;
  std::expected<std::uint64_t, vdisk::DiskError> virtual_size = std::uint64_t{1} << 20;
  std::expected<std::optional<std::string>, vdisk::DiskError> parent_path = std::optional<std::string>();
  std::expected<vdisk::RctInfo, vdisk::DiskError> tracking_state = vdisk::RctInfo{};
  std::expected<void, vdisk::DiskError> set_tracking = {};
  std::expected<vdisk::RangeList, vdisk::DiskError> changes = vdisk::RangeList{};
  std::optional<vdisk::DiskError> reader_error;  // of guest_reader() itself
  std::optional<vdisk::DiskError> seek_error;    // of every move of a guest reader, while set
  std::optional<vdisk::DiskError> read_error;    // of every read of a guest reader, while set
};

// The guest byte a fake disk holds at `offset`: no two neighbours alike, no period of a sector.
inline char fake_byte(std::uint64_t offset) { return static_cast<char>((offset * 7 + offset / 509) & 0xFF); }

inline std::string fake_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string out;
  for (std::uint64_t i = 0; i < length; ++i) out += fake_byte(offset + i);
  return out;
}

class FakeDisks final : public vdisk::DiskBackend {
 public:
  struct Opened {
    std::string path;
    vdisk::Access access;
  };

  FakeDiskAnswers answers;

  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> open(std::string_view path,
                                                                     vdisk::Access access) const override {
    std::lock_guard lock(mutex_);
    opens_.push_back({std::string(path), access});
    events_.push_back("open");
    if (answers.open_error) return std::unexpected(*answers.open_error);
    ++open_disks_;
    return std::make_unique<Disk>(*this);
  }

  // What was asked, in order: "open", the questions by their names, "release".
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Opened> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int open_disks() const {
    std::lock_guard lock(mutex_);
    return open_disks_;
  }
  int open_readers() const {
    std::lock_guard lock(mutex_);
    return open_readers_;
  }

 private:
  class Disk final : public vdisk::Disk {
   public:
    explicit Disk(const FakeDisks& disks) : disks_(&disks) {}
    ~Disk() override {
      std::lock_guard lock(disks_->mutex_);
      disks_->events_.push_back("release");
      --disks_->open_disks_;
    }
    std::expected<std::uint64_t, vdisk::DiskError> virtual_size() override {
      return asked("virtual_size", disks_->answers.virtual_size);
    }
    std::expected<std::optional<std::string>, vdisk::DiskError> parent_path() override {
      return asked("parent_path", disks_->answers.parent_path);
    }
    std::expected<vdisk::RctInfo, vdisk::DiskError> tracking_state() override {
      return asked("tracking_state", disks_->answers.tracking_state);
    }
    std::expected<void, vdisk::DiskError> set_tracking(bool enabled) override {
      return asked(enabled ? "set_tracking on" : "set_tracking off", disks_->answers.set_tracking);
    }
    std::expected<vdisk::RangeList, vdisk::DiskError> changes_since(std::string_view id, std::uint64_t offset,
                                                                    std::uint64_t length) override {
      return asked("changes_since " + std::string(id) + " " + std::to_string(offset) + " " + std::to_string(length),
                   disks_->answers.changes);
    }
    std::expected<std::unique_ptr<vdisk::GuestReader>, vdisk::DiskError> guest_reader() override {
      asked("guest_reader", 0);
      if (disks_->answers.reader_error) return std::unexpected(*disks_->answers.reader_error);
      std::lock_guard lock(disks_->mutex_);
      ++disks_->open_readers_;
      return std::make_unique<Reader>(*disks_);
    }

   private:
    template <typename T>
    T asked(std::string event, const T& answer) {
      std::lock_guard lock(disks_->mutex_);
      disks_->events_.push_back(std::move(event));
      return answer;
    }
    const FakeDisks* disks_;
  };

  // Reads the disk's bytes up to its virtual size (all of 2^64 - 1 when the size is an error).
  class Reader final : public vdisk::GuestReader {
   public:
    explicit Reader(const FakeDisks& disks) : disks_(&disks) {}
    ~Reader() override {
      std::lock_guard lock(disks_->mutex_);
      disks_->events_.push_back("release reader");
      --disks_->open_readers_;
    }
    std::expected<void, vdisk::DiskError> seek(std::uint64_t offset) override {
      std::lock_guard lock(disks_->mutex_);
      disks_->events_.push_back("seek " + std::to_string(offset));
      if (disks_->answers.seek_error) return std::unexpected(*disks_->answers.seek_error);
      position_ = offset;
      return {};
    }
    std::expected<std::size_t, vdisk::DiskError> read(std::span<char> out) override {
      std::lock_guard lock(disks_->mutex_);
      if (disks_->answers.read_error) return std::unexpected(*disks_->answers.read_error);
      const std::uint64_t size = disks_->answers.virtual_size.value_or(~std::uint64_t{0});
      const std::uint64_t left = position_ < size ? size - position_ : 0;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
      for (std::size_t i = 0; i < n; ++i) out[i] = fake_byte(position_ + i);
      position_ += n;
      return n;
    }

   private:
    const FakeDisks* disks_;
    std::uint64_t position_ = 0;
  };

  mutable std::mutex mutex_;
  mutable std::vector<Opened> opens_;
  mutable std::vector<std::string> events_;
  mutable int open_disks_ = 0;
  mutable int open_readers_ = 0;
};

}  // namespace vdiskd::testing
