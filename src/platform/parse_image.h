// Precompiled images of parsed object files, for processes that start often
// and read a data file of some tens of kilobytes once (the mensura tool): the image of a text's parse
// is loaded in place of parsing it (design and guarantees:
// docs/architecture.md, "Parse images").
//
// An image is used only for the very text it was made from (its size and
// digest, from the bytes just read, are compared every time) and only by the
// build that made it (the executable's build id and the record layout are in
// its header); every count and offset in it is checked before use, and any
// image that fails a check is ignored: the text is parsed as without one.
// Off unless a process turns it on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "platform/objfile_text.h"

namespace mensura {

// What names a text: its size and its two-lane digest.
using ImageTextKey = TextDigest;

// Texts smaller than this parse faster than an image is opened and read;
// beyond the larger bound the image (some twice the text) and the document
// no longer fit the tool's first block of memory, and the fresh pages
// reading the image needs cost more than the parse it saves (a 500 kB file
// started in 9 ms with its image against 4.6 ms without).
inline constexpr std::size_t kImageMinText = 16 * 1024;
inline constexpr std::size_t kImageMaxText = 256 * 1024;

// Turns images on for this process, kept in FOLDER, or when FOLDER is empty
// in $XDG_CACHE_HOME/mensura, else $HOME/.cache/mensura. The folder is made
// (mode 0700) at the first image written; one that is a symbolic link, is
// not the process owner's or is open to others is never used. False, and
// images stay off, when no folder is named (no absolute $XDG_CACHE_HOME or
// $HOME) or this build has no build id to key its images by.
bool parse_image_enable(const std::string& folder = "");
void parse_image_disable();
bool parse_image_enabled();
// Whether a text of SIZE bytes may have an image here: images on, in a
// folder this process can take them from, and SIZE within the bounds above.
bool parse_image_may_hold(std::uint64_t size);

// Fills *DOC from the image of the text KEY names when one made by this
// build is in the folder and passes every check; else false (*DOC then
// empty) and the caller parses.
bool parse_image_load(const ImageTextKey& key, ObjDocument* doc);

// Writes DOC, the parse of the text KEY names, as its image (a private
// temporary file renamed into place). Failures are silent: the image is
// only ever a shortcut.
void parse_image_store(const ImageTextKey& key, const ObjDocument& doc);

// The pieces above, exposed for tests and the fuzz target: the image's file
// name in the folder, its bytes, and a document from bytes (false on any
// failed check, *DOC then empty).
std::string parse_image_file(const ImageTextKey& key);
std::string parse_image_bytes(const ImageTextKey& key, const ObjDocument& doc);
bool parse_image_read(std::string_view bytes, const ImageTextKey& key, ObjDocument* doc);

}  // namespace mensura
