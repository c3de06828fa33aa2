#pragma once

#include <cstddef>
#include <string_view>

// Hash for names read from a settings file. It is keyed at random once per process, so no file can be
// prepared whose names all land in one bucket and make every lookup walk through the whole file.
struct KeyedTextHash
{
    using is_transparent = void; // lets maps of std::string be searched with a std::string_view

    std::size_t operator()(std::string_view text) const noexcept;
};
