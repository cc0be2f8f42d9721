#pragma once
// A listing as the page gets it (its JSON), or the failure.
#include <velmora/base/error.h>
#include <velmora/transfer/listing.h>

namespace velmora::transfer::testing {

inline ErrorOr<nlohmann::ordered_json> as_json(ErrorOr<FolderListing> listing) {
    if (!listing) return std::unexpected(listing.error());
    return listing->to_json();
}

}  // namespace velmora::transfer::testing
