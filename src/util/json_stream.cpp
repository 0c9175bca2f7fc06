/*
 * Writes a pretty-printed document whose one long list is produced element by element. The frame
 * is dumped with its list empty, the text is split at that list, and the elements are indented and
 * written between the two halves. An error stops the work at once, so pieces already handed to the
 * writer stay written.
 */
#include "util/json_stream.h"

#include <algorithm>

namespace veltrin {
namespace {

// The list's elements sit two levels deep: every line of one moves in by four spaces.
void append_indented(std::string& text, const std::string& element) {
  std::size_t begin = 0;
  // `<=` lets an empty element still give one indented line; the loop ends once begin passes
  // size().
  while (begin <= element.size()) {
    const std::size_t end = std::min(element.find('\n', begin), element.size());
    text.append(4, ' ').append(element, begin, end - begin);
    if (end < element.size()) text += '\n';
    begin = end + 1;
  }
}

}  // namespace

std::expected<void, std::string> write_pretty_with_list(const Json& frame,
                                                        std::string_view list_key,
                                                        std::size_t count,
                                                        const ListElement& element,
                                                        const PieceWriter& write) {
  const std::string whole = dump_json_pretty(frame);
  // No text value holds a line break, so this is the member itself.
  const std::string empty_list = "\n  " + dump_json(Json(list_key)) + ": []";
  // Exactly two spaces before the quote match a top-level member only, as deeper ones are indented
  // further.
  const std::size_t at = whole.find(empty_list);
  if (at == std::string::npos) return std::unexpected("the frame has no empty " + empty_list);
  // Steps back over `[]`, so `list` is the offset of the opening bracket.
  const std::size_t list = at + empty_list.size() - 2;
  if (auto written = write(std::string_view(whole).substr(0, list)); !written) return written;
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    auto json = element(i);
    if (!json) return std::unexpected(json.error());
    // The separator goes before an element, so the last one gets no trailing comma.
    text += i == 0 ? "\n" : ",\n";
    append_indented(text, dump_json_pretty(*json));
    if (auto written = write(text); !written) return written;
    text.clear();
  }
  text += count == 0 ? "]" : "\n  ]";
  if (auto written = write(text); !written) return written;
  return write(std::string_view(whole).substr(list + 2));
}

}  // namespace veltrin
