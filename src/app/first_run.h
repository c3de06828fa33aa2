#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/recorder_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class IniFile;
class RecorderApp;

// What the recorder does when it starts without what a first start lacks: no settings file anywhere, or a data4
// folder that does not exist yet. It asks, and makes only what the user agreed to, where the settings say.
namespace first_run {

// Where a new settings file sends the recordings: a folder in the user's music folder (as the desktop names it,
// $XDG_CONFIG_HOME/user-dirs.dirs), ending with /. None without a home folder.
std::optional<QString> recordingFolder();

// The example's text with its data4 line naming `folder`; every other line, its comments included, as it is.
// None when the example has no data4 line in its station section.
std::optional<QString> withRecordingFolder(const QString& exampleText, const QString& folder);

// Makes the file at `path` with `bytes`, only if nothing is there, and never half-written: written under a hidden
// name in the same folder, then given its name by a link, which never replaces what appeared meanwhile. Makes the
// folder too. Where: the file.
Expected<void, Failure> createFile(const QString& path, const QByteArray& bytes);

class EditorOpening;

class FirstRun
{
public:
    // Opens a file the program has just made, for the user to edit, without waiting for the editor; false when
    // the desktop has nothing to open it with.
    using Opener = std::function<bool(const QString& path)>;

    // Without an opener, the desktop's (xdg-open): whether it found an editor is known only from its exit status,
    // which comes later and is said in the log of the app told.
    explicit FirstRun(Opener open = {});
    ~FirstRun();
    FirstRun(FirstRun&&) noexcept;
    FirstRun& operator=(FirstRun&&) noexcept;

    // The settings file to start with, as an absolute path: the one named, else the first found where the recorder
    // looks. With none anywhere, it offers to make the user's own from the example, with its recording folder; when
    // that is declined or fails, why the recorder cannot start, in the whole message for the user (where: the file
    // looked for).
    Expected<QString, Failure> settingsFile(const std::optional<QString>& named);

    // A data4 folder (ending with /) that does not exist is offered for creation; once made, `values` are read
    // again from `ini`, so that they no longer report it missing.
    void offerRecordingFolder(RecorderSettings& values, const IniFile& ini);

    // What was made, in the words of the log.
    const QStringList& said() const { return m_said; }
    // Puts those lines in the app's log, and from now on what the desktop's opener says later. The app outlives this.
    void tell(RecorderApp& app) const;

private:
    Expected<QString, Failure> offerSettingsFile(const QString& notFound);

    std::shared_ptr<EditorOpening> m_editor; // the desktop's opener, while it has not said how it went
    Opener m_open;
    QStringList m_said;
};

} // namespace first_run
