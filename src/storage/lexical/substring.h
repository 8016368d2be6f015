// The exact substring test of phrases and anchors: which documents' lowered
// texts hold a lowered needle. It starts from the tokens: a needle made of
// word characters lies within one word of a text, so the documents holding
// a token that contains it are exactly the answer; a longer needle narrows
// its candidates by the words it must touch, and only their texts are read
// (kept texts from the index, larger ones from their files).
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/lexical/database.h"
#include "storage/lexical/documents.h"
#include "storage/lexical/posting_lists.h"
#include "storage/lexical/stored_texts.h"
#include "storage/lexical/text_cache.h"
#include "storage/lexical/vocabulary.h"
#include "storage/lexical/waiting_lists.h"

namespace halvex::lexical_store {

// What the test reads, and the caches it fills (the vocabulary's copy, the
// sketches, the large texts).
struct SubstringParts {
  const Database& db;
  const DocumentTable& docs;
  const Vocabulary& vocabulary;
  const PostingLists& lists;
  const WaitingLists& waiting;
  const StoredTexts& texts;
  const TextCache& large_texts;
};

// The documents whose lowered text holds `lowered`. With `common`, the
// caller expects most documents to hold it: every text is read unless the
// tokens alone give the answer. The answer is the same.
Result<std::vector<const IndexedDocument*>> containing(const SubstringParts& parts, std::string_view lowered,
                                                       bool common, const Reader& read);

}  // namespace halvex::lexical_store
