// Retrieval utilities, each in a header of its own: content hashing (content_hash.h), word sets
// and Jaccard similarity (word_set.h), maximal-marginal-relevance selection (mmr.h) and the safe
// extraction of a line range from a file inside a repository (line_range.h). This header brings
// them all along for the module boundary.
#pragma once

#include "util/content_hash.h"
#include "util/line_range.h"
#include "util/mmr.h"
#include "util/word_set.h"
