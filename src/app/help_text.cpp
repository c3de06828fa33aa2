#include "app/help_text.h"

#include "settings/unicode_text.h"

#include <algorithm>
#include <string_view>

namespace help_text {

namespace {

// Characters that may not begin a line, and that may not end one.
bool closes(char32_t c)
{
    return std::u32string_view(U"、。，．・：；？！」』）〕］｝〉》】ー…ぁぃぅぇぉっゃゅょァィゥェォッャュョ,.;:!?)]}")
               .find(c)
        != std::u32string_view::npos;
}

bool opens(char32_t c)
{
    return std::u32string_view(U"「『（〔［｛〈《【([{").find(c) != std::u32string_view::npos;
}

struct Piece
{
    std::string text;
    bool blankBefore = false; // a blank stood before it: dropped where the line breaks there
};

// The text as pieces that stay whole on a line: a run of non-wide characters up to a blank, or one wide character,
// each with the closing marks that follow it and the opening marks before it.
std::vector<Piece> piecesOf(std::string_view text)
{
    std::vector<Piece> pieces;
    bool blank = false;
    bool glueNext = false; // an opening mark waits for what it opens
    bool inWord = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const unicode_text::Decoded decoded = unicode_text::decodeAt(text, pos);
        const std::string_view bytes = text.substr(pos, decoded.length);
        pos += decoded.length;
        const char32_t c = decoded.codePoint;
        if (c == U' ') {
            blank = true;
            inWord = false;
            continue;
        }
        const bool wide = unicode_text::columnsOf(c) == 2;
        const bool joins = !pieces.empty() && !blank
            && (glueNext || closes(c) || unicode_text::columnsOf(c) == 0 || (inWord && !wide));
        if (joins) {
            pieces.back().text += bytes;
        } else {
            pieces.push_back({std::string(bytes), blank});
        }
        glueNext = opens(c);
        inWord = !wide;
        blank = false;
    }
    return pieces;
}

} // namespace

std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    for (const Piece& piece : piecesOf(text)) {
        const std::size_t pieceWidth = unicode_text::displayWidth(piece.text);
        const std::size_t gap = piece.blankBefore && !line.empty() ? 1 : 0;
        if (!line.empty() && used + gap + pieceWidth > width) {
            lines.push_back(line);
            line.clear();
            used = 0;
        } else if (gap != 0) {
            line += ' ';
            used += 1;
        }
        line += piece.text;
        used += pieceWidth;
    }
    if (!line.empty() || lines.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string columns(const std::vector<Entry>& entries)
{
    constexpr std::size_t indent = 2;
    constexpr std::size_t gap = 2;
    std::size_t widest = 0;
    for (const Entry& entry : entries) {
        widest = std::max(widest, unicode_text::displayWidth(entry.names));
    }
    const std::size_t column = indent + widest + gap;
    // A description keeps at least a third of the line, even after very long names.
    const std::size_t room = std::max(terminalWidth > column ? terminalWidth - column : 0, terminalWidth / 3);
    std::string out;
    for (const Entry& entry : entries) {
        const std::vector<std::string> lines = wrapped(entry.description, room);
        out += std::string(indent, ' ') + entry.names;
        out += std::string(column - indent - unicode_text::displayWidth(entry.names), ' ');
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                out += std::string(column, ' ');
            }
            out += lines[i] + "\n";
        }
    }
    return out;
}

} // namespace help_text
