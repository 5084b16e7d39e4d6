// The help viewer: shows one topic of the HTML help (introduction, quarnet_overview,
// quview_overview) in a QTextBrowser. Owned by the main window; window thread only.
// It reads the topics from disk and never follows links out of the help folder.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

class QTextBrowser;

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);
    // Opens "<keyword>.htm"; false when the help folder or the topic is missing.
    bool showTopic(const QString& keyword);
    // The installed folder (share/quarnet/help beside the program) or, in a build tree, the
    // source folder; empty when neither holds the topics.
    static QString helpFolder();
    QString currentTopic() const;  // file name of the topic shown, empty before the first

private:
    QTextBrowser* browser_;
};
