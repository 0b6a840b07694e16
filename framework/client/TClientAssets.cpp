/*
 * Finds an embedded file by exact, case-sensitive name in a linear scan.
 */
#include "client/TClientAssets.h"

namespace client {

const TAsset* TClientAssets::Find(std::string_view name) {
  for (const TAsset& asset : All()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

}  // namespace client
