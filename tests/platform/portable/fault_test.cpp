// The one table between the portable backend's faults and the codes the disk table carries.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "platform/error_codes.h"
#include "platform/portable/fault.h"
#include "platform/virtdisk/disk_errors.h"
#include "vdisk/records.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;
namespace vp = vdiskd::platform;
using pp::Fault;

pp::Fault fault_at(std::size_t index) { return static_cast<Fault>(index); }

TEST(FaultTable, EveryFaultHasACodeOfItsOwnRow) {
  // Only Fault::internal may answer ERROR_INTERNAL_ERROR, the answer for a Fault without a row.
  for (std::size_t i = 0; i < pp::fault_count; ++i) {
    const Fault fault = fault_at(i);
    if (fault == Fault::system) continue;
    const std::uint32_t code = pp::code_of(fault);
    EXPECT_NE(code, vp::ERROR_SUCCESS) << "fault " << i;
    if (fault != Fault::internal) {
      EXPECT_NE(code, vp::ERROR_INTERNAL_ERROR) << "fault " << i;
    }
    EXPECT_EQ(pp::to_disk_error(fault).code, code) << "fault " << i;
  }
}

// The codes the service gives an answer or a meaning of its own: a change here changes what a
// client is told.
TEST(FaultTable, TheCodesTheServiceAnswersOn) {
  struct Row {
    Fault fault;
    std::uint32_t code;
  };
  const Row rows[] = {
      {Fault::file_not_found, vp::ERROR_FILE_NOT_FOUND},
      {Fault::folder_not_found, vp::ERROR_PATH_NOT_FOUND},
      {Fault::access_denied, vp::ERROR_ACCESS_DENIED},
      {Fault::in_use, vp::ERROR_SHARING_VIOLATION},
      {Fault::not_a_disk, vp::ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
      {Fault::range_outside_disk, vp::ERROR_INVALID_PARAMETER},
      {Fault::tracking_disabled, vp::ERROR_VHD_CHANGE_TRACKING_DISABLED},
      {Fault::tracking_id_unknown, vp::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION},
      {Fault::tracking_record_corrupt, vp::ERROR_FILE_CORRUPT},
      {Fault::tracking_locked, vp::ERROR_LOCK_VIOLATION},
      {Fault::parent_not_found, vp::ERROR_VHD_PARENT_VHD_NOT_FOUND},
      {Fault::parent_damaged, vp::ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT},
      {Fault::seek_too_far, vp::ERROR_NEGATIVE_SEEK},
      {Fault::read_fault, vp::ERROR_READ_FAULT},
      {Fault::no_memory, vp::ERROR_NOT_ENOUGH_MEMORY},
      {Fault::internal, vp::ERROR_INTERNAL_ERROR},
  };
  for (const Row& row : rows)
    EXPECT_EQ(pp::code_of(row.fault), row.code) << "fault " << static_cast<unsigned>(row.fault);
}

// The kinds the service answers on belong to exactly the codes that had those answers: a missing
// disk (2, 3), an unknown change-tracking id, a disk held by another.
TEST(FaultTable, TheKindsTheServiceAnswersOnBelongToTheirCodesAlone) {
  for (std::size_t i = 0; i < pp::fault_count; ++i) {
    const Fault fault = fault_at(i);
    if (fault == Fault::system) continue;
    const std::uint32_t code = pp::code_of(fault);
    const vdisk::DiskErrorKind kind = pp::kind_of(fault);
    EXPECT_EQ(kind == vdisk::DiskErrorKind::not_found, code == vp::ERROR_FILE_NOT_FOUND || code == vp::ERROR_PATH_NOT_FOUND)
        << "fault " << i;
    EXPECT_EQ(kind == vdisk::DiskErrorKind::unknown_change_id, code == vp::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION)
        << "fault " << i;
    EXPECT_EQ(kind == vdisk::DiskErrorKind::in_use, code == vp::ERROR_SHARING_VIOLATION) << "fault " << i;
    EXPECT_NE(kind, vdisk::DiskErrorKind::no_parent) << "fault " << i;  // a disk without a parent is no failure here
  }
}

// A fault means to the service what the code a Windows host gives for it means there: the two
// backends answer one failure alike.
TEST(FaultTable, EachKindIsTheOneAWindowsHostsCodeHas) {
  for (std::size_t i = 0; i < pp::fault_count; ++i) {
    const Fault fault = fault_at(i);
    if (fault == Fault::system) continue;
    EXPECT_EQ(pp::kind_of(fault), vp::virtdisk::kind_of(pp::code_of(fault))) << "fault " << i;
  }
}

TEST(FaultTable, ASystemCodePassesThroughUntouched) {
  // Codes the table holds for faults of its own as well as codes it knows nothing of.
  for (std::uint32_t code : {std::uint32_t{0}, std::uint32_t{2}, std::uint32_t{32}, std::uint32_t{123},
                             vp::ERROR_VIRTDISK_NOT_VIRTUAL_DISK, std::uint32_t{0xFFFFFFFF}}) {
    const pp::Error error = pp::Error::system(code);
    EXPECT_EQ(error.fault(), Fault::system);
    EXPECT_EQ(pp::code_of(error), code);
    EXPECT_EQ(pp::to_disk_error(error).code, code);
    EXPECT_EQ(pp::to_disk_error(error).kind, vdisk::DiskErrorKind::other);
  }
}

TEST(FaultTable, ErrorsAreEqualByFaultAndSystemCode) {
  EXPECT_EQ(pp::Error(Fault::file_not_found), Fault::file_not_found);
  EXPECT_NE(pp::Error(Fault::file_not_found), Fault::folder_not_found);
  EXPECT_EQ(pp::Error::system(32), pp::Error::system(32));
  EXPECT_NE(pp::Error::system(32), pp::Error::system(33));
}

TEST(FaultTable, AReportNamesTheFaultAndItsCode) {
  std::ostringstream out;
  out << std::hex << pp::Error(Fault::header_cookie) << " " << 10;
  EXPECT_EQ(out.str(), "fault " + std::to_string(static_cast<unsigned>(Fault::header_cookie)) + " (code 0xc03a0008) a");
}

}  // namespace
}  // namespace vdiskd::testing
