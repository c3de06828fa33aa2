// A first start with an empty home folder: the settings file made from the example, with its recording folder in
// the user's music folder; nothing made without a yes, nothing ever replaced; a missing recording folder offered.

#include "app/example_settings.h"
#include "app/first_run.h"
#include "app/message_box.h"
#include "app/recorder_app.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/silent_player.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <mutex>

using first_run::FirstRun;
using Answer = MessageBox::Answer;

Q_DECLARE_METATYPE(MessageBox::Answer)

namespace {

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeText(const QString& path, const QByteArray& text)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Everything under `folder`, relative to it, folders ending with /.
QStringList contentsOf(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        found << QDir(folder).relativeFilePath(it.filePath())
                + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    found.sort();
    return found;
}

QString exampleText()
{
    const std::optional<std::string> example = exampleSettingsPath();
    return example ? readText(QString::fromStdString(*example)) : QString();
}

std::vector<std::string> problemsOf(const RecorderSettings& settings)
{
    std::vector<std::string> problems;
    for (const settings_check::Finding& finding : settings.findings) {
        if (!finding.informational) {
            problems.push_back(finding.message());
        }
    }
    return problems;
}

} // namespace

class TestFirstRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void settingsFileIsMadeFromTheExample_data();
    void settingsFileIsMadeFromTheExample();
    void nothingIsMadeWithoutAYes_data();
    void nothingIsMadeWithoutAYes();
    void aFileFoundOrNamedIsTakenWithoutAsking_data();
    void aFileFoundOrNamedIsTakenWithoutAsking();
    void whatIsThereIsNeverReplaced_data();
    void whatIsThereIsNeverReplaced();
    void fileThatCannotBeMadeSaysWhere_data();
    void fileThatCannotBeMadeSaysWhere();
    void missingRecordingFolderIsOffered_data();
    void missingRecordingFolderIsOffered();
    void openerThatFindsNoEditorIsSaid_data();
    void openerThatFindsNoEditorIsSaid();

private:
    // A recorder starting in `home`/work, whose opened files are noted instead of shown.
    FirstRun makeFirstRun(bool editorFound = true)
    {
        return FirstRun([this, editorFound](const QString& path) {
            m_opened << path;
            return editorFound;
        });
    }

    std::unique_ptr<QTemporaryDir> m_home;
    QString m_work;
    QStringList m_opened;
    QByteArray m_oldHome;
    QByteArray m_oldConfigHome;
    QString m_oldCurrent;
    QTemporaryDir m_bin;
};

void TestFirstRun::initTestCase()
{
    QVERIFY2(!exampleText().isEmpty(), "the example settings file is not found");
    QVERIFY2(!MessageBox::canShow(), "run on the offscreen platform: the tests answer the questions in advance");
    // The example names FFmpeg by its name alone; a stand-in on PATH lets it be judged without a real one.
    const QString ffmpeg = m_bin.filePath(QStringLiteral("ffmpeg"));
    writeText(ffmpeg, "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + qgetenv("PATH"));
    m_oldHome = qgetenv("HOME");
    m_oldConfigHome = qgetenv("XDG_CONFIG_HOME");
    m_oldCurrent = QDir::currentPath();
}

void TestFirstRun::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
    qunsetenv("XDG_CONFIG_HOME");
    // Started from an empty folder of the home, as the desktop menu does.
    m_work = m_home->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(m_work));
    QVERIFY(QDir::setCurrent(m_work));
    m_opened.clear();
    MessageBox::takeAnsweredQuestions();
}

void TestFirstRun::cleanup()
{
    QDir::setCurrent(m_oldCurrent);
    qputenv("HOME", m_oldHome);
    if (m_oldConfigHome.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    }
    MessageBox::takeAnsweredQuestions();
    m_home.reset();
}

void TestFirstRun::settingsFileIsMadeFromTheExample_data()
{
    QTest::addColumn<QString>("configHome"); // relative to the home; empty: XDG_CONFIG_HOME unset
    QTest::addColumn<QByteArray>("userDirs"); // the desktop's user-dirs.dirs; empty: none
    QTest::addColumn<QString>("folder"); // where recordings go, relative to the home
    QTest::addColumn<bool>("editorFound");

    QTest::newRow("no user-dirs.dirs") << QString() << QByteArray() << "Music/ラジオ録音/" << true;
    QTest::newRow("localised music folder")
        << QString() << QByteArray("XDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\nXDG_MUSIC_DIR=\"$HOME/音楽\"\n")
        << "音楽/ラジオ録音/" << true;
    QTest::newRow("XDG_CONFIG_HOME elsewhere")
        << "etc" << QByteArray("XDG_MUSIC_DIR=\"$HOME/曲\"\n") << "曲/ラジオ録音/" << true;
    // % starts a reference in the settings file.
    QTest::newRow("percent sign in the music folder")
        << QString() << QByteArray("XDG_MUSIC_DIR=\"$HOME/音楽 100%\"\n") << "音楽 100%/ラジオ録音/" << true;
    QTest::newRow("no editor to open it with") << QString() << QByteArray() << "Music/ラジオ録音/" << false;
}

void TestFirstRun::settingsFileIsMadeFromTheExample()
{
    QFETCH(QString, configHome);
    QFETCH(QByteArray, userDirs);
    QFETCH(QString, folder);
    QFETCH(bool, editorFound);

    const QDir home(m_home->path());
    const QString config = home.filePath(configHome.isEmpty() ? QStringLiteral(".config") : configHome);
    if (!configHome.isEmpty()) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    }
    if (!userDirs.isEmpty()) {
        writeText(config + QStringLiteral("/user-dirs.dirs"), userDirs);
    }
    const QString target = config + QStringLiteral("/kelbaru-recorder/settings_kelbaru.ini");
    const QString recordings = home.filePath(folder);

    MessageBox::setNextAnswer(Answer::Yes);
    FirstRun firstRun = makeFirstRun(editorFound);
    const auto found = firstRun.settingsFile(std::nullopt);
    QVERIFY2(found, found ? "" : qPrintable(QString::fromStdString(found.error().text)));
    QCOMPARE(found.value(), target);

    const QStringList asked = MessageBox::takeAnsweredQuestions();
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked.front().contains(target) && asked.front().contains(recordings), qPrintable(asked.front()));
    QVERIFY(QFileInfo(recordings).isDir());
    QCOMPARE(m_opened, QStringList{target});
    // Where the desktop cannot open it, the user is told to.
    QCOMPARE(firstRun.said().size(), editorFound ? 1 : 2);
    if (!editorFound) {
        QVERIFY2(firstRun.said().back().contains(QStringLiteral("エディタ")) && firstRun.said().back().contains(target),
                 qPrintable(firstRun.said().back()));
    }
    QVERIFY2(firstRun.said().front().contains(target)
                 && firstRun.said().front().contains(QStringLiteral("kelbaru-check")),
             qPrintable(firstRun.said().front()));
    // Nothing half-written left beside it.
    QCOMPARE(contentsOf(QFileInfo(target).path()), QStringList{QStringLiteral("settings_kelbaru.ini")});

    // The example with only its data4 line changed: its comments stay to help the user.
    const QStringList example = exampleText().split(QLatin1Char('\n'));
    const QStringList made = readText(target).split(QLatin1Char('\n'));
    QCOMPARE(made.size(), example.size());
    int changed = 0;
    for (int i = 0; i < made.size(); ++i) {
        if (made[i] != example[i]) {
            ++changed;
            QVERIFY2(made[i].startsWith(QStringLiteral("data4 = ")), qPrintable(made[i]));
        }
    }
    QCOMPARE(changed, 1);

    // Read as the recorder reads it: the folder it names, and nothing to fix but the example's station.
    const Expected<IniFile, Failure> ini = IniFile::load(QFile::encodeName(target).toStdString());
    QVERIFY(ini && ini.value().fileFound());
    const RecorderSettings settings = readRecorderSettings(ini.value());
    QVERIFY(settings.station.data4);
    QCOMPARE(QString::fromStdString(*settings.station.data4), recordings);
    const std::vector<std::string> problems = problemsOf(settings);
    QCOMPARE(problems.size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(problems.front()).startsWith(QStringLiteral("[SECTION1] streamurl（")),
             problems.front().c_str());
    QVERIFY2(QString::fromStdString(problems.front()).contains(QStringLiteral("見本のままのアドレスです")),
             problems.front().c_str());
}

void TestFirstRun::nothingIsMadeWithoutAYes_data()
{
    QTest::addColumn<bool>("declined"); // false: no answer given, as on a platform without a screen

    QTest::newRow("declined") << true;
    QTest::newRow("no screen to ask on") << false;
}

void TestFirstRun::nothingIsMadeWithoutAYes()
{
    QFETCH(bool, declined);

    if (declined) {
        MessageBox::setNextAnswer(Answer::No);
    }
    FirstRun firstRun = makeFirstRun();
    const auto found = firstRun.settingsFile(std::nullopt);
    QVERIFY(!found);
    QCOMPARE(MessageBox::takeAnsweredQuestions().size(), declined ? 1 : 0);
    // The refusal says where to put the file and how to copy the example there.
    const QString message = QString::fromStdString(found.error().text);
    const QString example = QString::fromStdString(exampleSettingsPath().value());
    QVERIFY2(message.contains(QDir(m_work).filePath(QStringLiteral("settings_kelbaru.ini"))), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("cp ") + example), qPrintable(message));
    QVERIFY2(message.contains(m_home->filePath(QStringLiteral(".config/kelbaru-recorder/"))), qPrintable(message));

    QCOMPARE(contentsOf(m_home->path()), QStringList{QStringLiteral("work/")});
    QCOMPARE(m_opened, QStringList());
    QCOMPARE(firstRun.said(), QStringList());
}

void TestFirstRun::aFileFoundOrNamedIsTakenWithoutAsking_data()
{
    QTest::addColumn<QString>("present"); // relative to the home; empty: none
    QTest::addColumn<QString>("named"); // --settings, relative to the current folder; empty: none
    QTest::addColumn<QString>("taken"); // relative to the home

    QTest::newRow("current folder") << "work/settings_kelbaru.ini" << QString() << "work/settings_kelbaru.ini";
    QTest::newRow("configuration folder") << ".config/kelbaru-recorder/settings_kelbaru.ini" << QString()
                                          << ".config/kelbaru-recorder/settings_kelbaru.ini";
    // Loading it then says it is missing: a file the user named is the user's to make.
    QTest::newRow("named, missing") << QString() << "mine.ini"
                                    << "work/mine.ini";
}

void TestFirstRun::aFileFoundOrNamedIsTakenWithoutAsking()
{
    QFETCH(QString, present);
    QFETCH(QString, named);
    QFETCH(QString, taken);

    if (!present.isEmpty()) {
        writeText(m_home->filePath(present), "# mine\n");
    }
    const QStringList before = contentsOf(m_home->path());
    MessageBox::setNextAnswer(Answer::Yes);
    FirstRun firstRun = makeFirstRun();
    const auto found = firstRun.settingsFile(named.isEmpty() ? std::nullopt : std::optional(named));
    QVERIFY(found);
    QCOMPARE(found.value(), m_home->filePath(taken));
    QCOMPARE(MessageBox::takeAnsweredQuestions(), QStringList());
    QCOMPARE(contentsOf(m_home->path()), before);
}

void TestFirstRun::whatIsThereIsNeverReplaced_data()
{
    QTest::addColumn<QString>("kind");

    // Each appears after the recorder looked and found nothing, while the question was on the screen.
    QTest::newRow("file") << "file";
    QTest::newRow("symbolic link to no file") << "link";
    QTest::newRow("folder") << "folder";
}

void TestFirstRun::whatIsThereIsNeverReplaced()
{
    QFETCH(QString, kind);

    const QString folder = m_home->filePath(QStringLiteral(".config/kelbaru-recorder"));
    const QString path = folder + QStringLiteral("/settings_kelbaru.ini");
    const QString elsewhere = m_home->filePath(QStringLiteral("elsewhere.ini"));
    QVERIFY(QDir().mkpath(folder));
    if (kind == QLatin1String("file")) {
        writeText(path, "# mine\n");
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, path));
    } else {
        QVERIFY(QDir().mkpath(path));
    }

    const Expected<void, Failure> made = first_run::createFile(path, "data4 = /tmp/\n");
    QVERIFY(!made);
    const QString why = QString::fromStdString(made.error().text);
    QVERIFY2(why.contains(path), qPrintable(why));
    if (kind == QLatin1String("file")) {
        QCOMPARE(readText(path), QStringLiteral("# mine\n"));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFileInfo(path).isSymLink());
        QVERIFY(!QFile::exists(elsewhere));
    } else {
        QVERIFY(QFileInfo(path).isDir());
    }
    // Its own hidden copy is gone too.
    QCOMPARE(contentsOf(folder),
             kind == QLatin1String("folder") ? QStringList{QStringLiteral("settings_kelbaru.ini/")}
                                             : QStringList{QStringLiteral("settings_kelbaru.ini")});
}

void TestFirstRun::fileThatCannotBeMadeSaysWhere_data()
{
    QTest::addColumn<QString>("blocker"); // a file made first, relative to the home
    QTest::addColumn<QString>("path"); // the file asked for, relative to the home
    QTest::addColumn<QString>("begins"); // $HOME stands for the home folder
    QTest::addColumn<QString>("where"); // relative to the home

    QTest::newRow("the file is there") << "made/settings.ini"
                                       << "made/settings.ini"
                                       << "$HOME/made/settings.ini はすでにあります。上書きはしません"
                                       << "made/settings.ini";
    QTest::newRow("a file where its folder goes") << "blocked"
                                                  << "blocked/inside/settings.ini"
                                                  << "フォルダ $HOME/blocked/inside を作れません（"
                                                  << "blocked/inside";
}

void TestFirstRun::fileThatCannotBeMadeSaysWhere()
{
    QFETCH(QString, blocker);
    QFETCH(QString, path);
    QFETCH(QString, begins);
    QFETCH(QString, where);

    writeText(m_home->filePath(blocker), "# mine\n");
    const Expected<void, Failure> made = first_run::createFile(m_home->filePath(path), "data4 = /tmp/\n");
    QVERIFY(!made);
    const QString text = QString::fromStdString(made.error().text);
    QVERIFY2(text.startsWith(begins.replace(QStringLiteral("$HOME"), m_home->path())), qPrintable(text));
    QCOMPARE(QString::fromStdString(made.error().where), m_home->filePath(where));
    QCOMPARE(readText(m_home->filePath(blocker)), QStringLiteral("# mine\n"));
}

void TestFirstRun::missingRecordingFolderIsOffered_data()
{
    QTest::addColumn<QString>("data4"); // $HOME stands for the home folder
    QTest::addColumn<int>("answers"); // how many questions are answered in advance, yes or no
    QTest::addColumn<MessageBox::Answer>("answer");
    QTest::addColumn<QString>("asked"); // the folder named in the question, relative to the home; empty: not asked
    QTest::addColumn<QString>("made"); // relative to the home; empty: nothing made

    QTest::newRow("missing, yes") << "$HOME/rec/" << 1 << Answer::Yes << "rec/"
                                  << "rec";
    QTest::newRow("missing with its parents, yes") << "$HOME/a/b/rec/" << 1 << Answer::Yes << "a/b/rec/"
                                                   << "a/b/rec";
    QTest::newRow("home folder shorthand, yes") << "~/rec/" << 1 << Answer::Yes << "rec/"
                                                << "rec";
    // Where the recordings would go: beside the folder the recorder started in.
    QTest::newRow("relative, yes") << "rec/" << 1 << Answer::Yes << "work/rec/"
                                   << "work/rec";
    QTest::newRow("missing, no") << "$HOME/rec/" << 1 << Answer::No << "rec/" << QString();
    QTest::newRow("missing, no screen to ask on") << "$HOME/rec/" << 0 << Answer::NotAsked << QString() << QString();
    QTest::newRow("there") << "$HOME/work/" << 1 << Answer::Yes << QString() << QString();
    // A prefix names files; the folder it would need is for the user to say.
    QTest::newRow("prefix") << "$HOME/rec/radio_" << 1 << Answer::Yes << QString() << QString();
}

void TestFirstRun::missingRecordingFolderIsOffered()
{
    QFETCH(QString, data4);
    QFETCH(int, answers);
    QFETCH(MessageBox::Answer, answer);
    QFETCH(QString, asked);
    QFETCH(QString, made);

    QString text = readText(testsupport::dataPath(QStringLiteral("window_clean.ini")));
    QVERIFY(text.contains(QStringLiteral("data4 = /tmp/\n")));
    text.replace(QStringLiteral("data4 = /tmp/\n"),
                 QStringLiteral("data4 = %1\n").arg(QString(data4).replace(QStringLiteral("$HOME"), m_home->path())));
    const Expected<IniFile, Failure> ini = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    QVERIFY(ini);
    RecorderSettings values = readRecorderSettings(ini.value());
    auto missingFolder = [&values] {
        return std::any_of(values.findings.begin(), values.findings.end(), [](const settings_check::Finding& finding) {
            return finding.reason.find("保存先フォルダがありません") != std::string::npos;
        });
    };
    const bool missingBefore = missingFolder();
    const QStringList before = contentsOf(m_home->path());

    for (int i = 0; i < answers; ++i) {
        MessageBox::setNextAnswer(answer);
    }
    FirstRun firstRun = makeFirstRun();
    firstRun.offerRecordingFolder(values, ini.value());

    const QStringList questions = MessageBox::takeAnsweredQuestions();
    if (asked.isEmpty()) {
        QCOMPARE(questions, QStringList());
    } else {
        QCOMPARE(questions.size(), 1);
        QCOMPARE(questions.front(),
                 QStringLiteral("録音の保存先フォルダがありません: %1。作成しますか？").arg(m_home->filePath(asked)));
    }
    if (made.isEmpty()) {
        QCOMPARE(contentsOf(m_home->path()), before);
        QCOMPARE(firstRun.said(), QStringList());
        QCOMPARE(missingFolder(), missingBefore);
    } else {
        QVERIFY(QFileInfo(m_home->filePath(made)).isDir());
        QCOMPARE(firstRun.said(),
                 QStringList{QStringLiteral("録音の保存先フォルダを作りました: %1").arg(m_home->filePath(asked))});
        // Read again: the folder is no longer reported missing.
        QVERIFY(!missingFolder());
        QCOMPARE(problemsOf(values), std::vector<std::string>());
    }
    QCOMPARE(m_opened, QStringList());
}

void TestFirstRun::openerThatFindsNoEditorIsSaid_data()
{
    QTest::addColumn<QByteArray>("opener"); // the desktop's xdg-open; empty: none on PATH
    QTest::addColumn<QString>("why");

    // As xdg-open does where no editor is set: an English line on stderr, and its status.
    QTest::newRow("no editor set") << QByteArray(
        "#!/bin/sh\necho 'xdg-open: x-terminal-emulator: not found' >&2\nexit 3\n")
                                   << QStringLiteral("xdg-open が終了コード 3 で終わりました");
    QTest::newRow("the opener failed") << QByteArray("#!/bin/sh\nexit 4\n")
                                       << QStringLiteral("xdg-open が終了コード 4 で終わりました");
    QTest::newRow("killed") << QByteArray("#!/bin/sh\nkill -9 $$\n") << QStringLiteral("xdg-open が途中で終わりました");
    QTest::newRow("no xdg-open") << QByteArray() << QStringLiteral("xdg-open を起動できません");
}

void TestFirstRun::openerThatFindsNoEditorIsSaid()
{
    QFETCH(QByteArray, opener);
    QFETCH(QString, why);

    // A PATH with only this xdg-open (or none) and the stand-in FFmpeg.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    if (!opener.isEmpty()) {
        const QString path = bin.filePath(QStringLiteral("xdg-open"));
        writeText(path, opener);
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + QFile::encodeName(m_bin.path()));
    const auto restorePath = qScopeGuard([&oldPath] { qputenv("PATH", oldPath); });

    MessageBox::setNextAnswer(Answer::Yes);
    // The desktop's own opener, as the program has it.
    FirstRun firstRun;
    const auto found = firstRun.settingsFile(std::nullopt);
    QVERIFY2(found, found ? "" : qPrintable(QString::fromStdString(found.error().text)));
    const QString target = found.value();

    // Said in the window's log once there is one, whenever the opener's answer comes.
    const Expected<IniFile, Failure> ini = IniFile::load(QFile::encodeName(target).toStdString());
    QVERIFY(ini && ini.value().fileFound());
    AppParts parts;
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<testsupport::SilentPlayer>());
    };
    RecorderApp app(readRecorderSettings(ini.value()), parts);
    std::mutex guard;
    QStringList lines;
    const ActivityLog::Subscription subscription = app.log().subscribe([&](const LogEntry& entry) {
        std::lock_guard held(guard);
        lines << QString::fromStdString(entry.text);
    });
    const auto unsubscribe = qScopeGuard([&] { app.log().unsubscribe(subscription); });
    firstRun.tell(app);
    const QString said = QStringLiteral("設定ファイルをエディタで開けませんでした（%1").arg(why);
    const auto saidLines = [&] {
        std::lock_guard held(guard);
        QStringList matching;
        for (const QString& line : lines) {
            if (line.startsWith(said)) {
                matching << line;
            }
        }
        return matching;
    };
    QTRY_COMPARE_WITH_TIMEOUT(saidLines().size(), 1, 20000);
    QVERIFY2(saidLines().first().endsWith(QStringLiteral("。テキストエディタで開いてください: ") + target),
             qPrintable(saidLines().first()));
    // In Japanese: xdg-open's English stays on stderr.
    QVERIFY2(!saidLines().first().contains(QStringLiteral("not found")), qPrintable(saidLines().first()));
}

QTEST_MAIN(TestFirstRun)
#include "tst_first_run.moc"
