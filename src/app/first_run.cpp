/*
 * Gets a recorder that lacks a settings file or a recording folder to the point where it can
 * start, asking the user before anything is made. settingsFile settles on a path and turns to
 * offerSettingsFile only when none is named or found; that method passes the example through
 * withRecordingFolder and createFile, then gives the new path to the opener. offerRecordingFolder
 * comes later, on settings already read. Neither has a log to write to, so their lines collect in
 * m_said until tell copies them to the app and connects EditorOpening to the same log.
 */
#include "app/first_run.h"

#include "app/example_settings.h"
#include "app/message_box.h"
#include "app/recorder_app.h"
#include "app/startup.h"
#include "settings/ini_file.h"
#include "settings/settings_check.h"
#include "settings/settings_location.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace first_run {

namespace {

QString fromStd(const std::string& text)
{
    // Turns path bytes from the standard library into a QString; QFile::encodeName is the way
    // back, used before each system call here.
    return QFile::decodeName(QByteArray::fromStdString(text));
}

// 「%1 を…（the system's words）」 about the file at `path`.
Failure aboutFile(const QString& path, const QString& ours, int error)
{
    return {withReason(ours.arg(path).toStdString(), systemReason(error)), path.toStdString()};
}

// Written whole and on the disk, or why not, about the file at `path` it is for.
Expected<void, Failure> writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than it was given, so each round goes on from `done`: with
        // 5000 bytes and a first write of 4096, the second asks for the remaining 904.
        const ssize_t written = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 ends the loop too, as it would otherwise go round without advancing.
        if (written <= 0) {
            return aboutFile(path, QStringLiteral("%1 を書けません"), errno);
        }
        done += written;
    }
    // This comes before createFile gives the file its public name, so that the name is not given
    // to contents the system could not store.
    if (::fsync(fd) != 0) {
        return aboutFile(path, QStringLiteral("%1 を書けません"), errno);
    }
    return {};
}

// Gives the hidden file its public name unless something has that name.
Expected<void, Failure> nameWithoutReplacing(const std::string& hidden, const QString& path)
{
    const std::string named = QFile::encodeName(path).toStdString();
    // link fails with EEXIST when the name is taken, so looking and naming are one step that
    // nothing can slip between. On success the file has both names until createFile removes the
    // hidden one.
    if (::link(hidden.c_str(), named.c_str()) == 0) {
        return {};
    }
    // A file system without hard links can still rename without replacing.
    if ((errno == EPERM || errno == EOPNOTSUPP)
        && ::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // errno is from the last call that failed: link, or renameat2 where that was tried. Both
    // report a taken name as EEXIST.
    if (errno == EEXIST) {
        return Failure{QStringLiteral("%1 はすでにあります。上書きはしません").arg(path).toStdString(), path.toStdString()};
    }
    return aboutFile(path, QStringLiteral("%1 を作れません"), errno);
}

// With every folder above it; `what` names it in the sentence: 「フォルダ %1」.
Expected<void, Failure> makeFolder(const QString& folder, const QString& what = QStringLiteral("フォルダ %1"))
{
    std::error_code ec;
    // A folder that already exists is no error, so callers need not look first. Parents made
    // before a failure stay.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), ec);
    if (ec) {
        return Failure{withReason((what.arg(folder) + QStringLiteral(" を作れません")).toStdString(), ec.message()),
                       folder.toStdString()};
    }
    return {};
}

} // namespace

std::optional<QString> recordingFolder()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // An empty answer means the location is not known; a relative one would depend on the folder
    // the program was started in.
    if (music.isEmpty() || !QDir::isAbsolutePath(music)) {
        return std::nullopt;
    }
    // cleanPath drops a trailing slash, so it is added afterwards. It must be there:
    // offerRecordingFolder takes a data4 value for a folder only when it ends with one.
    return QDir::cleanPath(music + QStringLiteral("/ラジオ録音")) + QLatin1Char('/');
}

std::optional<QString> withRecordingFolder(const QString& exampleText, const QString& folder)
{
    const QString station = QStringLiteral("[%1]").arg(
        QLatin1String(settings_check::generalSection.data(), int(settings_check::generalSection.size())));
    // Anchored at the start of the line, so a commented-out `# data4 = x` or a longer key such as
    // `data40` does not match.
    static const QRegularExpression data4Line(QStringLiteral("^data4\\s*[=:]"),
                                              QRegularExpression::CaseInsensitiveOption);
    QStringList lines = exampleText.split(QLatin1Char('\n'));
    bool inStation = false;
    for (QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            // Every section header passes here, so a data4 line in another section is left alone.
            // In the branch below, an indented line is skipped because it continues the value
            // above it and is no key of its own.
            inStation = trimmed == station;
        } else if (inStation && !line.isEmpty() && !line.front().isSpace() && data4Line.match(line).hasMatch()) {
            // % starts a reference in the file; a folder named with one means it literally.
            QString value = folder;
            // A folder /home/u/50%/ is written as /home/u/50%%/.
            value.replace(QLatin1Char('%'), QStringLiteral("%%"));
            // The whole line is replaced, and the search ends with this first match.
            line = QStringLiteral("data4 = ") + value;
            return lines.join(QLatin1Char('\n'));
        }
    }
    return std::nullopt;
}

Expected<void, Failure> createFile(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    if (Expected<void, Failure> folder = makeFolder(info.path()); !folder) {
        return folder;
    }
    // The hidden file lies in the same folder because neither link nor rename can cross file
    // systems. For /a/b.ini the pattern is /a/.b.ini.XXXXXX.
    std::string hidden =
        QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName()).toStdString() + ".XXXXXX";
    // mkostemp writes the name it chose over the X's in `hidden`, which the later calls rely on.
    // It creates the file readable and writable by its owner only, and the finished file keeps
    // that mode.
    const int fd = ::mkostemp(hidden.data(), O_CLOEXEC);
    if (fd < 0) {
        return aboutFile(path, QStringLiteral("%1 を作れません"), errno);
    }
    Expected<void, Failure> written = writeAll(fd, bytes, path);
    ::close(fd);
    if (!written) {
        ::unlink(hidden.c_str());
        return written;
    }
    // The unlink that follows is right for each outcome: after a link it removes the spare name,
    // after a failure the unused file, and after a rename it finds nothing and its error is
    // ignored.
    Expected<void, Failure> named = nameWithoutReplacing(hidden, path);
    ::unlink(hidden.c_str());
    return named;
}

// The desktop's opener, xdg-open, started without waiting for it. Where no editor is set it only writes an English
// line to stderr and ends with a status other than 0; that status is watched for a while and said in the log. An
// editor that xdg-open waits for, once the watch is over, is left alone.
class EditorOpening
{
public:
    static constexpr int watchMilliseconds = 15000;

    bool open(const QString& path)
    {
        m_path = path;
        m_process.setProgram(QStringLiteral("xdg-open"));
        m_process.setArguments({path});
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before start(), which may report a failed start before it returns. Other
        // errors are passed over here, since a crash also arrives through finished.
        QObject::connect(&m_process, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                say(QStringLiteral("xdg-open を起動できません（%1）").arg(m_process.errorString()));
            }
        });
        QObject::connect(&m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                         [this](int code, QProcess::ExitStatus status) {
                             if (status != QProcess::NormalExit) {
                                 say(QStringLiteral("xdg-open が途中で終わりました"));
                             } else if (code != 0) {
                                 say(QStringLiteral("xdg-open が終了コード %1 で終わりました。開くエディタが決まって"
                                                    "いないのかもしれません")
                                         .arg(code));
                             }
                         });
        m_watch.setSingleShot(true);
        m_watch.setInterval(watchMilliseconds);
        // From here on no exit is reported: status 3 after 10 seconds gives a log line, after 20
        // seconds none.
        QObject::connect(&m_watch, &QTimer::timeout, [this] { m_process.disconnect(); });
        m_watch.start();
        m_process.start();
        // True says only that the attempt was made; a failure to start, or to find an editor,
        // comes through say.
        return true;
    }

    // Lines said before there was a log wait for it.
    void sayTo(std::function<void(const QString&)> log)
    {
        m_log = std::move(log);
        // The exchange empties m_waiting, so a waiting line is passed on once, in the order it was
        // said.
        for (const QString& line : std::exchange(m_waiting, {})) {
            m_log(line);
        }
    }

    ~EditorOpening()
    {
        // Ending it says nothing: the log it would tell may be gone.
        m_process.disconnect();
        // The wait is limited to one second, so a process slow to end cannot hold up the
        // destructor for long.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(1000);
        }
    }

private:
    void say(const QString& why)
    {
        // Disconnecting first keeps it to one line for an opening, whichever signal comes first.
        m_process.disconnect();
        m_watch.stop();
        const QString line =
            QStringLiteral("設定ファイルをエディタで開けませんでした（%1）。テキストエディタで開いてください: %2")
                .arg(why, m_path);
        if (m_log) {
            m_log(line);
        } else {
            m_waiting << line;
        }
    }

    QString m_path;
    QProcess m_process;
    QTimer m_watch;
    std::function<void(const QString&)> m_log;
    QStringList m_waiting;
};

FirstRun::FirstRun(Opener open)
    : m_open(std::move(open))
{
    if (!m_open) {
        // Shared with the lambda below and kept on the heap: moving a FirstRun leaves the object
        // where it is, so the `this` held by its signal handlers stays valid. With an opener
        // handed in, m_editor stays null.
        m_editor = std::make_shared<EditorOpening>();
        m_open = [editor = m_editor](const QString& path) { return editor->open(path); };
    }
}

FirstRun::~FirstRun() = default;
FirstRun::FirstRun(FirstRun&&) noexcept = default;
FirstRun& FirstRun::operator=(FirstRun&&) noexcept = default;

Expected<QString, Failure> FirstRun::settingsFile(const std::optional<QString>& named)
{
    // By its full name, so that every message about it says which file is meant.
    auto absolute = [](const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); };
    // A named file is not looked for here; its path is returned even if nothing is there.
    if (named) {
        return absolute(*named);
    }
    if (const std::optional<std::string> found = settings_location::existing()) {
        return absolute(fromStd(*found));
    }
    // The first candidate serves only as the path reported missing. A new file goes to
    // settings_location::userFile().
    return offerSettingsFile(absolute(fromStd(settings_location::candidates().front())));
}

Expected<QString, Failure> FirstRun::offerSettingsFile(const QString& notFound)
{
    const QString missing = startup::missingFileMessage(notFound);
    // Returned both when the offer cannot be made and when it is declined, so the user reads the
    // same message in either case.
    const Failure refusal{missing.toStdString(), notFound.toStdString()};
    const std::optional<std::string> target = settings_location::userFile();
    const std::optional<std::string> example = exampleSettingsPath();
    const std::optional<QString> folder = recordingFolder();
    // Checked before the question, so that the user is not offered something already known to be
    // impossible.
    if (!target || !example || !folder) {
        return refusal;
    }
    const QString path = QDir::cleanPath(fromStd(*target));
    const MessageBox::Answer answer =
        MessageBox::question(QStringLiteral("設定ファイルがまだありません。\n見本から %1 を作りますか？\n"
                                            "録音は %2 に保存します（設定ファイルの data4 で変えられます）。")
                                 .arg(path, *folder),
                             QStringLiteral("作成する"), QStringLiteral("やめる"));
    if (answer != MessageBox::Answer::Yes) {
        return refusal;
    }

    // Puts the cause first and the missing-file message after it; `where` stays the path looked
    // for, not the file that failed.
    auto failed = [&](const QString& why) {
        return Failure{QStringLiteral("設定ファイルを作れませんでした: %1\n%2").arg(why, missing).toStdString(),
                       refusal.where};
    };
    QFile exampleFile(fromStd(*example));
    if (!exampleFile.open(QIODevice::ReadOnly)) {
        return failed(
            QStringLiteral("見本 %1 を読めません（%2）").arg(exampleFile.fileName(), exampleFile.errorString()));
    }
    const std::optional<QString> text = withRecordingFolder(QString::fromUtf8(exampleFile.readAll()), *folder);
    if (!text) {
        return failed(QStringLiteral("見本 %1 に data4 の行がありません").arg(exampleFile.fileName()));
    }
    // Made before the settings file: if this fails, no settings file is left behind, and the next
    // start can make the offer again. If createFile fails afterwards, the folder stays.
    if (const Expected<void, Failure> made = makeFolder(*folder, QStringLiteral("録音の保存先フォルダ %1")); !made) {
        return failed(QString::fromStdString(made.error().text));
    }
    if (const Expected<void, Failure> made = createFile(path, text->toUtf8()); !made) {
        return failed(QString::fromStdString(made.error().text));
    }

    const QString said =
        QStringLiteral("設定ファイルを作りました: %1。番組を書き込んだら kelbaru-check で確かめてください").arg(path);
    m_said << said;
    // The default opener returns true, so this line comes only from an opener that was handed in.
    if (!m_open(path)) {
        m_said << QStringLiteral("設定ファイルを開くエディタが見つかりません。テキストエディタで開いてください: %1")
                      .arg(path);
    }
    MessageBox::information(said);
    return path;
}

void FirstRun::offerRecordingFolder(RecorderSettings& values, const IniFile& ini)
{
    if (!values.station.data4) {
        return;
    }
    // A reference into `values`, so it must not be used after `values` is assigned at the end.
    const std::string& data4 = *values.station.data4;
    // Only a folder: a prefix names files, and the folder it would need is for the user to say.
    if (data4.empty() || data4.back() != '/' || data4.find('\0') != std::string::npos) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::symlink_status(data4, ec).type() != std::filesystem::file_type::not_found) {
        return; // there, or unreadable: the findings say what is wrong with it
    }
    // Relative to the folder the recorder started in, as every recording's path is.
    const QString written = fromStd(data4);
    // Started in /home/u, `rec/` becomes /home/u/rec/; cleanPath takes the slash off and it is put
    // back.
    const QString folder = QDir::isAbsolutePath(written)
        ? written
        : QDir::cleanPath(QDir::current().absoluteFilePath(written)) + QLatin1Char('/');
    const MessageBox::Answer answer =
        MessageBox::question(QStringLiteral("録音の保存先フォルダがありません: %1。作成しますか？").arg(folder),
                             QStringLiteral("作成する"), QStringLiteral("やめる"));
    if (answer != MessageBox::Answer::Yes) {
        return;
    }
    // A failure here does not stop the start: it becomes a log line, and `values` keeps what it
    // reported before.
    if (const Expected<void, Failure> made = makeFolder(folder, QStringLiteral("録音の保存先フォルダ %1")); !made) {
        m_said << QString::fromStdString(made.error().text);
        return;
    }
    m_said << QStringLiteral("録音の保存先フォルダを作りました: %1").arg(folder);
    values = readRecorderSettings(ini);
}

void FirstRun::tell(RecorderApp& app) const
{
    // m_said is copied, not emptied, so a second call would log the same lines again.
    for (const QString& line : m_said) {
        app.appendLog(line);
    }
    if (m_editor) {
        m_editor->sayTo([&app](const QString& line) { app.appendLog(line); });
    }
}

} // namespace first_run
