#pragma once
// A disk backend of scripted answers for the tests of the endpoints: each question of the disk
// table answers what the test set, a value or a disk error in the table's own words, so that a
// test asserts what the service makes of an answer and no platform's behaviour. It records what
// it was asked and which disks are open.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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
};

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
      return std::unexpected(vdisk::DiskError::of_disk(vdisk::DiskErrorKind::not_supported, 50));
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

  mutable std::mutex mutex_;
  mutable std::vector<Opened> opens_;
  mutable std::vector<std::string> events_;
  mutable int open_disks_ = 0;
};

}  // namespace vdiskd::testing
