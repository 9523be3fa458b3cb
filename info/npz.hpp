// An .npz archive, as numpy.load reads it: a zip of named .npy members,
// stored uncompressed (as numpy.savez writes them), built by libzip.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace talvo_info {

struct NpzMember {
    std::string_view name;   // without ".npy"
    std::string_view bytes;  // a whole .npy file
};

// The archive's bytes. Every member has the same fixed time stamp, so that the
// same members give the same bytes. Raises WriteError(ENOMEM) if libzip fails.
std::string npz_archive(std::span<const NpzMember> members);

}  // namespace talvo_info
