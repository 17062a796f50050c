// The embedding settings that the solve functions hand to every client; only the
// clients that embed into a hardware graph read them. They live with the embedding.
#pragma once

#include "embedding/embedding_method.hpp"
