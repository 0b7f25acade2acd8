#pragma once

// Builds stage trees on disk for the tests of both sides: files, directories, links,
// pipes, modification times and stage directories named after a nonce.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace qv::updrover::stagefixture {

inline const QString nonceA = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString nonceB = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
inline const QString digestA = QString(64, u'a');
inline const QString digestB = QString(64, u'b');

inline void check(bool ok, const QString &what)
{
    if (!ok) {
        throw std::runtime_error(what.toStdString());
    }
}

inline QString makeDirectory(const QString &path)
{
    check(QDir().mkpath(path), QStringLiteral("mkdir ") + path);
    return path;
}

inline QString writeFile(const QString &path, const QByteArray &content)
{
    makeDirectory(QFileInfo(path).path());
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size(),
          QStringLiteral("write ") + path);
    return path;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly), QStringLiteral("read ") + path);
    return file.readAll();
}

inline void makeLink(const QString &path, const QByteArray &target)
{
    check(::symlink(target.constData(), QFile::encodeName(path).constData()) == 0, QStringLiteral("symlink ") + path);
}

inline void makeFifo(const QString &path)
{
    check(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0, QStringLiteral("mkfifo ") + path);
}

// Sets the modification time of the object itself (a link is not followed).
inline void setModified(const QString &path, std::chrono::system_clock::time_point when)
{
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec time{seconds.count(),
                        long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    const timespec times[2] = {time, time};
    check(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0,
          QStringLiteral("utimensat ") + path);
}

// "{parent}/updrover_stage_{nonce}", made empty.
inline QString makeStage(const QString &parent, const QString &nonce)
{
    return makeDirectory(parent + QStringLiteral("/updrover_stage_") + nonce);
}

// A small stage: a directory, a file inside it and a relative link to the directory.
inline void fillSmallStage(const QString &stage)
{
    makeDirectory(stage + QStringLiteral("/App.app"));
    writeFile(stage + QStringLiteral("/App.app/Info.txt"), "hello\n");
    makeLink(stage + QStringLiteral("/Current"), "App.app");
}

// The marker fillSmallStage gives with nonceA, package "com.quorvane.app", descriptor
// digest B and artifact digest A, byte for byte.
inline QByteArray smallStageMarker()
{
    return "{\"artifactSha256\":\"" + digestA.toLatin1() + "\",\"descriptorSha256\":\"" + digestB.toLatin1()
           + "\",\"entries\":["
             "{\"kind\":\"directory\",\"length\":0,\"path\":\"App.app\"},"
             "{\"kind\":\"file\",\"length\":6,\"path\":\"App.app/Info.txt\","
             "\"sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"},"
             "{\"kind\":\"symlink\",\"length\":0,\"path\":\"Current\",\"target\":\"App.app\"}],"
             "\"nonce\":\"" + nonceA.toLatin1() + "\",\"packageId\":\"com.quorvane.app\",\"schemaVersion\":1}";
}

// An application bundle with its Info.plist naming `identifier`, an executable and a
// framework whose "Current" version is a link to a sibling directory.
inline QString makeBundle(const QString &path, const QString &identifier)
{
    writeFile(path + QStringLiteral("/Contents/Info.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier.toUtf8() + "</string>\n"
              "\t<key>CFBundleVersion</key>\n\t<string>150</string>\n"
              "</dict>\n</plist>\n");
    writeFile(path + QStringLiteral("/Contents/MacOS/Quorvane"), "#!binary\n");
    writeFile(path + QStringLiteral("/Contents/Frameworks/Kit.framework/Versions/A/Kit"), "kit");
    makeLink(path + QStringLiteral("/Contents/Frameworks/Kit.framework/Versions/Current"), "A");
    return path;
}

} // namespace qv::updrover::stagefixture
