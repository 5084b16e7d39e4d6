/*
 * Shows help topics by name in a QTextBrowser placed inside its own top-level window. showTopic
 * checks the name, locates the help folder with helpFolder, points the browser's search path
 * there, loads the file and brings the window forward. currentTopic reports the file name of the
 * page the browser shows.
 */
#include "HelpWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window), browser_(new QTextBrowser(this)) {
    setWindowTitle(QStringLiteral("Справка Quarnet"));
    resize(760, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    // Links open inside the browser itself and are never passed to the desktop's handlers.
    browser_->setOpenExternalLinks(false);
    browser_->setOpenLinks(true);
}

// A candidate counts only if it holds introduction.htm. The installed folder is tried first, then
// the build-time folder if one was defined. canonicalPath removes the "..".
QString HelpWindow::helpFolder() {
    const QString installed =
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/quarnet/help"));
    const QStringList candidates{installed,
#ifdef QUARNET_HELP_DIR
                                 QStringLiteral(QUARNET_HELP_DIR),
#endif
    };
    for (const QString& dir : candidates)
        if (QFileInfo::exists(QDir(dir).filePath(QStringLiteral("introduction.htm")))) return QDir(dir).canonicalPath();
    return {};
}

bool HelpWindow::showTopic(const QString& keyword) {
    // The keyword names a file: only plain topic names, never a path.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]+$"));
    // Only letters, digits and underscores pass, so no separator or dot can lead outside the
    // folder.
    if (!plain.match(keyword).hasMatch()) return false;
    const QString folder = helpFolder();
    if (folder.isEmpty()) return false;
    const QString file = QDir(folder).filePath(keyword + QStringLiteral(".htm"));
    // A topic without its .htm file returns false and leaves the window as it was.
    if (!QFileInfo::exists(file)) return false;
    browser_->setSearchPaths({folder});
    browser_->setSource(QUrl::fromLocalFile(file));
    show();
    raise();
    activateWindow();
    return true;
}

QString HelpWindow::currentTopic() const { return browser_->source().fileName(); }
