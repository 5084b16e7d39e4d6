/*
 * Builds the main window and ties its controls to a MonitorSession and to a socket from the socket
 * layer. The window is the session's host: it sends bytes and writes log lines for it, and the
 * session reports state and status-bar texts back. The session itself drives the protocol and both
 * table models. A connection runs in steps: the button creates the socket, resolves the host and
 * starts a connect without waiting. The connect notification then saves the server and tells the
 * session; reads pass bytes to the session, and a close or the button ends it. Settings are read
 * at creation, written after each connection and written again on close.
 */
#include "MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "console/HelpWindow.h"
#include "console/RegistryStore.h"
#include "console/VersionText.h"
#include "socket/EventLoop.h"
#include "socket/SocketCore.h"

namespace {

// FormHelp acts only on this command value; the F1 shortcut passes it.
constexpr int kHelpCommand = 258;
// One read notification takes at most this much before the replies are handled, so a server
// that never stops sending cannot hold the window; the rest comes with the next notification.
constexpr int kMaxReadPerNotification = 1 << 20;
// The log pane keeps the newest lines only: an event flood over days must not eat the memory.
constexpr int kMaxConsoleLines = 100000;

// The build may define the version text; without it GetVersionText receives null.
const char* fileVersion() {
#ifdef QUVIEW_FILE_VERSION
    return QUVIEW_FILE_VERSION;
#else
    return nullptr;
#endif
}

// The layout was drawn for Tahoma 8 pt, about 5 pixels a character; the desktop's font is
// usually wider, so pixel sizes grow with it and a column still shows the same text.
double fontScale(const QWidget* w) {
    // Example: an average width of 7 pixels gives scale 1.4, so a 100-pixel column becomes 140.
    // Narrower fonts keep the original sizes, because the scale never drops below 1.
    return std::max(1.0, w->fontMetrics().averageCharWidth() / 5.0);
}

// Builds a read-only, row-selecting view over the model. Its context menu is custom, and each
// column width is the model's width times the font scale.
QTableView* makeTable(HandleTableModel& model, QWidget* parent) {
    auto* view = new QTableView(parent);
    view->setModel(&model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(true);
    view->setWordWrap(false);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->verticalHeader()->hide();
    // Fixed row heights: ten thousand rows must not be measured one by one.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setSectionsClickable(true);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->horizontalHeader()->setStretchLastSection(false);
    const auto& widths = model.columnWidths();
    const double scale = fontScale(view);
    for (std::size_t c = 0; c < widths.size(); ++c)
        view->setColumnWidth(static_cast<int>(c), static_cast<int>(widths[c] * scale));
    return view;
}

}  // namespace

// The session is created in the initializer list with this window as its host, because
// createControls needs the session's table models.
TMainFrame::TMainFrame(QWidget* parent) : QMainWindow(parent), session_(std::make_unique<MonitorSession>(static_cast<MonitorHost&>(*this))) {
    createActions();
    createControls();
    connectControls();

    // The socket layer's loop runs inside Qt's: its descriptor becomes readable whenever a
    // socket of this thread has something to report.
    quarnet::EventLoop* loop = quarnet::EventLoop::current();
    // runOnce(0) handles whatever the loop has pending with a zero timeout, so the Qt thread does
    // not wait in it.
    loopNotifier_ = new QSocketNotifier(loop->fd(), QSocketNotifier::Read, this);
    connect(loopNotifier_, &QSocketNotifier::activated, this, [loop] { loop->runOnce(0); });

    // Runs last because it writes the saved settings into controls that must already exist.
    FormCreate();
}

TMainFrame::~TMainFrame() {
    // The socket goes first: its handlers point into this window.
    if (Socket) Socket->Close();
    Socket.reset();
}

void TMainFrame::createActions() {
    ConnectDisconectAction = new QAction(QStringLiteral("Подключить"), this);
    RequestAction = new QAction(QStringLiteral("Запрос"), this);
    ResetChanel = new QAction(QStringLiteral("Сбросить соединение с прибором"), this);
    CloseChanel = new QAction(QStringLiteral("Отключить приборы"), this);
    CloseChanelInterval = new QAction(QStringLiteral("Отключить приборы завершив интервал опроса"), this);
    CloseClient = new QAction(QStringLiteral("Отключить клиенты"), this);
    ConnectDisconectAction->setObjectName(QStringLiteral("ConnectDisconectAction"));
    RequestAction->setObjectName(QStringLiteral("RequestAction"));
    ResetChanel->setObjectName(QStringLiteral("ResetChanel"));
    CloseChanel->setObjectName(QStringLiteral("CloseChanel"));
    CloseChanelInterval->setObjectName(QStringLiteral("CloseChanelInterval"));
    CloseClient->setObjectName(QStringLiteral("CloseClient"));
    // Only the connect action starts enabled; StateChanged enables the other five once the
    // connection is established.
    for (QAction* a : {RequestAction, ResetChanel, CloseChanel, CloseChanelInterval, CloseClient}) a->setEnabled(false);
}

void TMainFrame::createControls() {
    setWindowTitle(QStringLiteral("Quview Ворнекс"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Request bar: band 1 (server) and band 2 (requests) on one row.
    auto* bar = new QWidget(central);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(6, 4, 6, 4);
    barLayout->addWidget(new QLabel(QStringLiteral("Адрес"), bar));
    AddrEdit = new QComboBox(bar);
    AddrEdit->setEditable(true);
    // Typed text never becomes an item: the list is rebuilt only from the server history, by
    // FillServerCombo.
    AddrEdit->setInsertPolicy(QComboBox::NoInsert);
    AddrEdit->setMinimumWidth(160);
    barLayout->addWidget(AddrEdit);
    barLayout->addWidget(new QLabel(QStringLiteral("Порт"), bar));
    PortEdit = new QLineEdit(bar);
    // Sized for six digit widths plus a margin.
    PortEdit->setFixedWidth(PortEdit->fontMetrics().horizontalAdvance(QStringLiteral("655350")) + 12);
    barLayout->addWidget(PortEdit);
    auto* connectButton = new QToolButton(bar);
    connectButton->setDefaultAction(ConnectDisconectAction);
    connectButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connectButton->setMinimumWidth(90);
    barLayout->addWidget(connectButton);
    barLayout->addSpacing(16);
    auto* requestButton = new QToolButton(bar);
    requestButton->setDefaultAction(RequestAction);
    requestButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    requestButton->setMinimumWidth(70);
    barLayout->addWidget(requestButton);
    AutoRequest = new QCheckBox(QStringLiteral("Автозапрос"), bar);
    AutoRequest->setChecked(true);
    barLayout->addWidget(AutoRequest);
    UpDown = new QSpinBox(bar);
    // The interval is in seconds and UpDownChangingEx converts it to milliseconds.
    UpDown->setRange(ConsoleSettings::kMinInterval, ConsoleSettings::kMaxInterval);
    UpDown->setValue(1);
    // The number is changed with the arrows only, as the read-only edit beside an up-down.
    if (auto* edit = UpDown->findChild<QLineEdit*>()) edit->setReadOnly(true);
    barLayout->addWidget(UpDown);
    barLayout->addWidget(new QLabel(QStringLiteral("сек"), bar));
    EventCheckBox = new QCheckBox(QStringLiteral("События сервера"), bar);
    EventCheckBox->setChecked(true);
    barLayout->addWidget(EventCheckBox);
    barLayout->addStretch(1);
    layout->addWidget(bar);

    PageControl1 = new QTabWidget(central);
    ChanelListView = makeTable(session_->ChanelModel(), PageControl1);
    ClientListView = makeTable(session_->ClientModel(), PageControl1);
    PageControl1->addTab(ChanelListView, QStringLiteral("Приборы"));
    PageControl1->addTab(ClientListView, QStringLiteral("Клиенты"));
    PageControl1->setCurrentIndex(0);

    ConsoleMemo = new QPlainTextEdit(central);
    ConsoleMemo->setReadOnly(true);
    // When the limit is passed, the oldest lines are dropped first.
    ConsoleMemo->setMaximumBlockCount(kMaxConsoleLines);
    ConsoleMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The filter sits on the viewport because that widget receives the mouse double-clicks that
    // clear the log.
    ConsoleMemo->viewport()->installEventFilter(this);

    auto* splitter = new QSplitter(Qt::Vertical, central);
    splitter->setHandleWidth(4);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(PageControl1);
    splitter->addWidget(ConsoleMemo);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    // Out of 467 pixels, 381 go to the tables and 86 to the log. The stretch factors give any
    // extra height to the tables.
    splitter->setSizes({467 - 86, 86});
    layout->addWidget(splitter, 1);
    setCentralWidget(central);

    StatusPanel0 = new QLabel(this);
    StatusPanel1 = new QLabel(this);
    const double scale = fontScale(this);
    StatusPanel0->setMinimumWidth(static_cast<int>(400 * scale));
    StatusPanel1->setMinimumWidth(static_cast<int>(400 * scale));
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1);

    Timer = new QTimer(this);
    // Timer fires every 100 ms for the session. ReqTimer's 1000 ms matches the spin box's starting
    // value of 1 second.
    Timer->setInterval(100);
    ReqTimer = new QTimer(this);
    ReqTimer->setInterval(1000);

    help_ = new HelpWindow(this);

    AddrEdit->setObjectName(QStringLiteral("AddrEdit"));
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    AutoRequest->setObjectName(QStringLiteral("AutoRequest"));
    UpDown->setObjectName(QStringLiteral("UpDown"));
    EventCheckBox->setObjectName(QStringLiteral("EventCheckBox"));
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    ChanelListView->setObjectName(QStringLiteral("ChanelListView"));
    ClientListView->setObjectName(QStringLiteral("ClientListView"));
    ConsoleMemo->setObjectName(QStringLiteral("ConsoleMemo"));
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    ReqTimer->setObjectName(QStringLiteral("ReqTimer"));
    help_->setObjectName(QStringLiteral("HelpWindow"));

    // Only the width follows the font scale; the height is 467 plus the status bar. The size is
    // then limited to 95% of the available screen area.
    QSize size(static_cast<int>(785 * scale), 467 + statusBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        size = size.boundedTo(area.size() * 0.95);
        resize(size);
        // Moved after resize so that rect() already has the new size when the window is centered.
        move(area.center() - rect().center());
    } else {
        resize(size);
    }
}

void TMainFrame::connectControls() {
    connect(ConnectDisconectAction, &QAction::triggered, this, &TMainFrame::ConnectDisconectActionExecute);
    connect(RequestAction, &QAction::triggered, this, [this] { session_->RequestActionExecute(); });
    // The three device commands differ only in the action code, 0, 1 or 2, handed to the session.
    connect(ResetChanel, &QAction::triggered, this, [this] { ChanelDisconnectCommand(0); });
    connect(CloseChanel, &QAction::triggered, this, [this] { ChanelDisconnectCommand(1); });
    connect(CloseChanelInterval, &QAction::triggered, this, [this] { ChanelDisconnectCommand(2); });
    connect(CloseClient, &QAction::triggered, this, &TMainFrame::CloseClientExecute);
    connect(EventCheckBox, &QCheckBox::clicked, this, [this] { session_->EventCheckBoxClick(); });
    connect(AutoRequest, &QCheckBox::toggled, this, &TMainFrame::AutoRequestClick);
    connect(UpDown, &QSpinBox::valueChanged, this, &TMainFrame::UpDownChangingEx);
    connect(ReqTimer, &QTimer::timeout, this, [this] { session_->ReqTimerTimer(); });
    connect(Timer, &QTimer::timeout, this, [this] { session_->TimerTimer(); });
    connect(AddrEdit, &QComboBox::editTextChanged, this, &TMainFrame::AddrEditChange);
    connect(ChanelListView->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { session_->ChanelListViewColumnClick(column); });
    connect(ClientListView->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { session_->ClientListViewColumnClick(column); });
    connect(ChanelListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addActions({ResetChanel, CloseChanel, CloseChanelInterval});
        menu.exec(ChanelListView->viewport()->mapToGlobal(at));
    });
    connect(ClientListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(CloseClient);
        menu.exec(ClientListView->viewport()->mapToGlobal(at));
    });
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, [this] { FormHelp(kHelpCommand, QStringLiteral("quview_overview")); });
    // The timers start only after every signal is connected, so each timeout reaches the session.
    Timer->start();
    ReqTimer->start();
}

// ---- settings ----------------------------------------------------------------------------

void TMainFrame::FormCreate() {
    // If the store cannot be opened, every control keeps the value createControls gave it and a
    // warning is shown.
    std::string error;
    if (auto store = RegistryStore::OpenUserStore(&error)) {
        settings_.load(*store);
        AddrEdit->setEditText(settings_.serverAddress);
        // Setting the address text above can make AddrEditChange write a port from the history;
        // setting the saved port afterwards makes it win.
        PortEdit->setText(settings_.serverPort);
        AutoRequest->setChecked(settings_.autoRequest);
        UpDown->setValue(settings_.autoRequestInterval);
        EventCheckBox->setChecked(settings_.enableEventTranslate);
        FillServerCombo();
        AddrEdit->setEditText(settings_.serverAddress);
    } else {
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Не удалось прочитать настройки:\n%1").arg(QString::fromStdString(error)));
    }
    // GetVersionText gets zeroed version bytes along with the build's text, and the same bytes
    // then go to the session.
    quarnet::link::VersionBytes version{};
    setWindowTitle(windowTitle() + QLatin1Char(' ') + GetVersionText(fileVersion(), version));
    session_->SetClientVersion(version);
}

void TMainFrame::FillServerCombo() {
    // Clearing the combo would wipe the typed text, so it is saved first and put back afterwards.
    // The blocker keeps AddrEditChange from running meanwhile.
    const QString text = AddrEdit->currentText();
    const QSignalBlocker block(AddrEdit);
    AddrEdit->clear();
    for (const ServerInfo& s : settings_.servers) AddrEdit->addItem(s.address);
    AddrEdit->setEditText(text);
}

void TMainFrame::AddrEditChange(const QString& text) {
    // The match is exact and case-sensitive. When nothing matches, the port field keeps its text.
    for (const ServerInfo& s : settings_.servers)
        if (s.address == text) PortEdit->setText(QString::number(s.port));
}

void TMainFrame::SaveConnectionSettings() {
    settings_.serverAddress = AddrEdit->currentText();
    settings_.serverPort = PortEdit->text();
    std::string error;
    auto store = RegistryStore::OpenUserStore(&error);
    // The store can open and the save still fail, leaving error empty; then the message shows the
    // store's path instead.
    if (!store || !settings_.saveConnection(*store)) {
        AddConsoleLine(QStringLiteral("Не удалось сохранить настройки: %1")
                           .arg(error.empty() ? QString::fromStdString(quarnet::UserStorePath("Quview").string())
                                              : QString::fromStdString(error)));
    }
}

void TMainFrame::closeEvent(QCloseEvent* event) {
    // The three options are copied from the controls. If the store cannot be opened, nothing is
    // saved and nothing is reported.
    settings_.autoRequest = AutoRequest->isChecked();
    settings_.autoRequestInterval = UpDown->value();
    settings_.enableEventTranslate = EventCheckBox->isChecked();
    if (auto store = RegistryStore::OpenUserStore(nullptr)) settings_.saveOptions(*store);
    help_->close();
    event->accept();
}

// ---- connection -------------------------------------------------------------------------------

void TMainFrame::ConnectDisconectActionExecute() {
    // Both Connecting and Established drop the connection, so the same button also abandons an
    // attempt that is still pending.
    if (session_->State() != ConnectionState::Disconnected) {
        DropConnection();
        return;
    }
    // Any earlier socket is closed and destroyed before a new one is created.
    if (Socket) Socket->Close();
    Socket.reset();
    const std::uint16_t port = PortFromText(PortEdit->text());
    Socket = std::make_unique<quarnet::TSyncSocket>(3000, 0);
    // The session enters its connecting state before any failure below, so each ConnectFailed
    // follows a BeginConnect.
    session_->BeginConnect();
    if (!Socket->Open(0, "0", SOCK_STREAM, IPPROTO_TCP)) {
        const QString text = QString::fromStdString(quarnet::SocketErrorText(-1));
        Socket.reset();
        session_->ConnectFailed(text);
        return;
    }
    // OnSocketConnect and OnSocketRead ignore any sender other than the current Socket.
    Socket->OnConnect = [this](quarnet::TAsyncSocket& s, int e) { OnSocketConnect(s, e); };
    Socket->OnRead = [this](quarnet::TAsyncSocket& s, int e) { OnSocketRead(s, e); };
    Socket->OnClose = [this](quarnet::TAsyncSocket& s, int e) { OnSocketClose(s, e); };
    // A host that cannot be resolved, or a connect refused on the spot, never raises the
    // connect notification: report it here instead of waiting in Connecting for ever.
    sockaddr_in address{};
    if (!ResolveServer(AddrEdit->currentText().toStdString(), port, address)) {
        Socket->Close();
        session_->ConnectFailed(QString::fromStdString(quarnet::SocketErrorText(EINVAL)));
        return;
    }
    // The connect is only started here (the base, non-waiting call): its outcome comes as the
    // connect notification, so a server that does not answer leaves the window usable, and
    // the button can abandon the attempt meanwhile.
    quarnet::WSASetLastError(0);
    if (!Socket->TAsyncSocket::Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
        const int error = quarnet::WSAGetLastError();
        // EINPROGRESS and EWOULDBLOCK mean the connect is under way and its result will come as a
        // notification. Any other error fails the attempt at once.
        if (error != EINPROGRESS && error != EWOULDBLOCK) {
            Socket->Close();
            session_->ConnectFailed(QString::fromStdString(quarnet::SocketErrorText(error)));
        }
    }
}

bool TMainFrame::ResolveServer(const std::string& host, std::uint16_t port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (host.empty()) return false;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

void TMainFrame::OnSocketConnect(quarnet::TAsyncSocket& sender, int error) {
    // A notification from a socket that has since been replaced is dropped.
    if (&sender != Socket.get()) return;
    if (error != 0) {
        session_->ConnectFailed(QString::fromStdString(quarnet::SocketErrorText(error)));
        return;
    }
    // Address and port stay locked until StateChanged reports Disconnected.
    AddrEdit->setEnabled(false);
    PortEdit->setEnabled(false);
    ConnectDisconectAction->setText(QStringLiteral("Отключить"));
    AddConsoleLine(QStringLiteral("Соединение установлено"));
    // The server goes to the head of the history, the combo is refilled and the settings are
    // written, all before the session is told it is connected.
    RememberServer(settings_.servers, AddrEdit->currentText(), PortFromText(PortEdit->text()));
    FillServerCombo();
    SaveConnectionSettings();
    // Counts the status-bar updates since this handshake; MaybeTakeScreenshot waits for three.
    refreshesSinceHandshake_ = 0;
    session_->Connected();
}

void TMainFrame::OnSocketRead(quarnet::TAsyncSocket& sender, int) {
    if (&sender != Socket.get()) return;
    std::vector<std::uint8_t> bytes;
    int pending = 0;
    // The cap is checked before each read, so the last read can take the total past it by up to
    // that read's size. When Recv returns zero or an error, the buffer shrinks back to what was
    // actually read and the loop stops.
    while ((pending = Socket->PendingBytes()) > 0 && static_cast<int>(bytes.size()) < kMaxReadPerNotification) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(pending));
        const int got = Socket->Recv(bytes.data() + at, pending, 0);
        bytes.resize(at + static_cast<std::size_t>(std::max(got, 0)));
        if (got <= 0) break;
    }
    // Bytes already read are still passed to the session even when the loop stopped on a failed
    // read.
    if (!bytes.empty()) session_->Received(bytes.data(), bytes.size());
}

void TMainFrame::OnSocketClose(quarnet::TAsyncSocket&, int) {
    // The socket object stays until the next connect: this runs inside its own handler.
    session_->OnSocketClose();
}

// A local disconnect tells the session through the same path as a close coming from the server.
void TMainFrame::DropConnection() {
    if (Socket) Socket->Close();
    Socket.reset();
    session_->OnSocketClose();
}

// ---- MonitorHost --------------------------------------------------------------------------------

void TMainFrame::SendBytes(std::span<const std::uint8_t> bytes) {
    // Nothing is sent while no socket exists.
    if (!Socket) return;
    Socket->Send(bytes.data(), static_cast<int>(bytes.size()), 0);
}

void TMainFrame::AddConsoleLine(const QString& text) {
    char stamp[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // %X writes the time in the locale's format, which is why the stamp is decoded as local 8-bit
    // text.
    std::strftime(stamp, sizeof stamp, "%X", &local);
    ConsoleMemo->appendPlainText(QString::fromLocal8Bit(stamp) + QStringLiteral(" - ") + text);
}

bool TMainFrame::EventsWanted() const { return EventCheckBox->isChecked(); }
bool TMainFrame::AutoRequestChecked() const { return AutoRequest->isChecked(); }

void TMainFrame::StateChanged(ConnectionState state) {
    // The five commands are enabled only while Established. Disconnected also unlocks the address
    // and port and resets the button label.
    const bool established = state == ConnectionState::Established;
    for (QAction* a : {RequestAction, ResetChanel, CloseChanel, CloseChanelInterval, CloseClient})
        a->setEnabled(established);
    if (state == ConnectionState::Disconnected) {
        AddrEdit->setEnabled(true);
        PortEdit->setEnabled(true);
        ConnectDisconectAction->setText(QStringLiteral("Подключить"));
    }
}

void TMainFrame::StatusBarChanged(const QString& devices, const QString& clients) {
    StatusPanel0->setText(devices);
    StatusPanel1->setText(clients);
    // Only updates made while established count towards the screenshot.
    if (session_->State() == ConnectionState::Established) ++refreshesSinceHandshake_;
    MaybeTakeScreenshot();
}

// ---- commands ---------------------------------------------------------------------------------

void TMainFrame::AutoRequestClick() {
    // The interval can be changed only while automatic requests are on.
    UpDown->setEnabled(AutoRequest->isChecked());
}

void TMainFrame::UpDownChangingEx(int position) {
    // Example: a position of 5 gives 5000 ms.
    ReqTimer->setInterval(position * 1000);  // restarts: the next tick is one full period away
}

std::vector<std::uint32_t> TMainFrame::SelectedHandles(QTableView* view) const {
    QModelIndexList rows = view->selectionModel()->selectedRows();
    // The selection model lists rows in the order they were selected; sorting gives handles from
    // top to bottom.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::uint32_t> handles;
    for (const QModelIndex& row : rows) handles.push_back(row.data(HandleTableModel::HandleRole).toUInt());
    return handles;
}

void TMainFrame::ChanelDisconnectCommand(std::uint8_t action) {
    // Without a socket the command is dropped before the selection is read.
    if (!Socket) return;
    session_->ChanelDisconnectCommand(action, SelectedHandles(ChanelListView));
}

void TMainFrame::CloseClientExecute() {
    if (!Socket) return;
    session_->CloseClientExecute(SelectedHandles(ClientListView));
}

// ---- help, log pane, command line ------------------------------------------------------------

bool TMainFrame::FormHelp(int command, const QString& data) {
    // Other commands return false. An empty topic opens the introduction.
    if (command != kHelpCommand) return false;
    return help_->showTopic(data.isEmpty() ? QStringLiteral("introduction") : data);
}

bool TMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // A double-click on the log clears it and is consumed here.
    if (watched == ConsoleMemo->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        ConsoleMemo->clear();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

QString TMainFrame::ConsoleText() const { return ConsoleMemo->toPlainText(); }

// The port is set after the address, so the given port overrides whatever the history lookup
// wrote. A connect starts only from Disconnected; otherwise only the fields change.
void TMainFrame::ConnectTo(const QString& address, const QString& port) {
    AddrEdit->setEditText(address);
    PortEdit->setText(port);
    if (session_->State() == ConnectionState::Disconnected) ConnectDisconectActionExecute();
}

void TMainFrame::ScreenshotWhenFilled(const QString& file, int deadlineMs) {
    screenshotFile_ = file;
    // If the tables never filled, the deadline grabs whatever is shown and exits with code 1. An
    // earlier success clears the file name, which turns this into a no-op.
    QTimer::singleShot(deadlineMs, this, [this] {
        if (screenshotFile_.isEmpty()) return;
        grab().save(screenshotFile_);
        screenshotFile_.clear();
        QApplication::exit(1);  // the server never filled the tables
    });
}

void TMainFrame::MaybeTakeScreenshot() {
    // A full table, then a channel and a client status reply: one whole refresh cycle is shown.
    if (screenshotFile_.isEmpty() || refreshesSinceHandshake_ < 3) return;
    // The name is cleared before the deferred grab, so the deadline timer no longer acts. The grab
    // runs on a later pass of the event loop, and the exit code is 0 only when the file was saved.
    const QString file = screenshotFile_;
    screenshotFile_.clear();
    QTimer::singleShot(0, this, [this, file] { QApplication::exit(grab().save(file) ? 0 : 1); });
}
