#pragma once

#include <string>

// One tag of the finished file (title, artist, album, track), as the recording names it to FFmpeg, to the join
// and in its owner file: "name=value".
struct Tag
{
    std::string name;
    std::string value;

    std::string text() const { return name + '=' + value; }
    bool operator==(const Tag& other) const { return name == other.name && value == other.value; }
};
