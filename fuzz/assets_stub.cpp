// The asset table without a front end: the fuzz targets serve no pages.
#include "app/assets.hpp"

namespace tq::assets::detail {
const Asset kAssets[] = {{nullptr, nullptr, nullptr, 0, 0}};
const size_t kAssetCount = 0;
}  // namespace tq::assets::detail
