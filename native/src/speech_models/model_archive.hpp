// Unpacking a model archive (.tar with bzip2, gzip or xz) safely: whatever the
// archive holds, nothing is written outside the destination folder, nothing
// but plain folders and files is made, and no more than a set number of bytes.
//
// The archive must hold exactly one top folder; its content becomes the
// destination's content. Refused (and the destination removed): an absolute
// path or a ".." component; any link (hard or symbolic: a model needs none);
// a device, fifo or socket; an entry that appears twice; anything beside the
// top folder; an entry whose declared size, or the running total, passes the
// limit (checked from the entry's header, before its data is read), or more
// than 10000 entries. The
// samples and notes the archives carry (`test_wavs/`, `README.md`) are
// skipped. Files are made 0600, folders 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "speech_models/model_installer.hpp"

namespace kelvoran::speech_models {

struct UnpackOutcome {
  // kUnsafeArchive, kTooLarge, kBadModel (not one top folder, unreadable),
  // kDisk or kCancelled.
  InstallFailure failure = InstallFailure::kNone;
  std::string message;
  std::string top_folder;        // the archive's top folder's name
  std::uint64_t unpacked = 0;    // bytes written
  bool ok() const { return failure == InstallFailure::kNone; }
};

// Unpacks `archive` into `destination`, which must not exist yet (its parent
// must). `read_so_far` is told the archive's bytes read so far.
UnpackOutcome UnpackModelArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                 std::uint64_t max_unpacked_bytes, std::stop_token cancel,
                                 const std::function<void(std::uint64_t read_so_far)>& read_so_far = {});

}  // namespace kelvoran::speech_models
