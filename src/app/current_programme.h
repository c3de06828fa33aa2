#pragma once

#include "recording/programme.h"

#include <mutex>

// The programme now chosen. Written by the GUI thread only; the recording job copies it on the
// monitor thread. One guard covers every update and every copy, so a copy never mixes two slots.
class CurrentProgramme
{
public:
    ProgrammeFields copy() const
    {
        std::lock_guard guard(m_guard);
        return m_fields;
    }

    // Runs `change` with the fields while holding the guard, so several steps of one update
    // (storing fields, re-arming the timetable, storing the title) appear as one.
    template <class Change>
    void update(Change&& change)
    {
        std::lock_guard guard(m_guard);
        change(m_fields);
    }

private:
    mutable std::mutex m_guard;
    ProgrammeFields m_fields;
};
