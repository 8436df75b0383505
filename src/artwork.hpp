#pragma once
// Artwork and media: image tables, image store and covers.
#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::artwork {

// Adds the four image tables when they are missing; runs on every open.
Status ensure(Db& db);

}  // namespace vexa::artwork
