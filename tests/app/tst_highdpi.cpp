// Run at a device pixel ratio of 2 (QT_SCALE_FACTOR=2, set by CMake) with the program's
// attributes: the pictures come from the @2x images, not from the 32 x 32 ones enlarged.
#include "apptest.h"
#include "mainwindow.h"
#include "notifdockwidget.h"
#include "packetrow.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QMdiArea>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <memory>

using namespace apptest;

namespace {

const QStringList imageNames = {"open",   "save",   "play0",  "play1",  "play2",  "play3",
                                "pause0", "pause1", "pause2", "pause3", "zvbtool"};

// The largest difference of one colour channel between two images of the same size.
int largestDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 256;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            largest = qMax(largest,
                           qMax(std::abs(p.red() - q.red()), qMax(std::abs(p.green() - q.green()),
                                                                  std::abs(p.blue() - q.blue()))));
            largest = qMax(largest, std::abs(p.alpha() - q.alpha()));
        }
    }
    return largest;
}

// `picture` drawn over `background` in a square of `pixels`, as a style draws it.
QImage over(const QColor &background, const QImage &picture, int pixels)
{
    QImage out(pixels, pixels, QImage::Format_ARGB32);
    out.fill(background);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, pixels, pixels), picture);
    return out;
}

} // namespace

class TestHighDpi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void imagesInBothSizes_data();
    void imagesInBothSizes();
    void menuIconsFromTheLargeImages_data();
    void menuIconsFromTheLargeImages();
    void playButtonFromTheLargeImages_data();
    void playButtonFromTheLargeImages();
    void windowIconInEverySize();
    void layoutFits_data();
    void layoutFits();

private:
    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
};

void TestHighDpi::initTestCase()
{
    QVERIFY(settingsDir.isValid());
    setUpApplication(settingsDir);
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
}

void TestHighDpi::imagesInBothSizes_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : imageNames)
        QTest::newRow(qPrintable(name)) << name;
}

void TestHighDpi::imagesInBothSizes()
{
    QFETCH(QString, name);
    QCOMPARE(QImage(":/images/" + name + ".png").size(), QSize(32, 32));
    QCOMPARE(QImage(":/images/" + name + "@2x.png").size(), QSize(64, 64));
}

void TestHighDpi::menuIconsFromTheLargeImages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("themeName");
    QTest::addColumn<QString>("image");
    QTest::newRow("open") << "Открыть..."
                          << "document-open"
                          << ":/images/open@2x.png";
    QTest::newRow("save") << "Сохранить"
                          << "document-save"
                          << ":/images/save@2x.png";
}

void TestHighDpi::menuIconsFromTheLargeImages()
{
    QFETCH(QString, text);
    QFETCH(QString, themeName);
    QFETCH(QString, image);
    if (QIcon::hasThemeIcon(themeName))
        QSKIP("the desktop theme has this icon; the resource is not used");

    MainWindow window;
    QAction *action = actionWithText(&window, text);
    QVERIFY(action);
    const QPixmap shown = action->icon().pixmap(32, 32);
    QCOMPARE(shown.devicePixelRatio(), 2.0);
    QCOMPARE(shown.size(), QSize(64, 64));
    QCOMPARE(shown.toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(image).convertToFormat(QImage::Format_ARGB32));
}

void TestHighDpi::playButtonFromTheLargeImages_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("image");
    QTest::newRow("running") << true << true << "pause1";
    QTest::newRow("paused") << true << false << "play1";
    QTest::newRow("file window") << false << true << "pause0";
}

void TestHighDpi::playButtonFromTheLargeImages()
{
    QFETCH(bool, live);
    QFETCH(bool, checked);
    QFETCH(QString, image);

    // A thread that is never started: the window only has to be live.
    std::unique_ptr<PacketsForm> form(live ? new PacketsForm(new ZVBCommunicationThread)
                                           : new PacketsForm);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto *play = form->findChild<QCheckBox *>("playCheckBox");
    QVERIFY(play);
    play->setChecked(checked);

    QStyleOptionButton option;
    option.initFrom(play);
    const QRect indicator =
        play->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, play);
    QCOMPARE(indicator.size(), QSize(32, 32));
    const QImage shot = play->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(shot.size(), play->size() * 2);
    const QImage drawn = shot.copy(QRect(indicator.topLeft() * 2, QSize(64, 64)));
    const QColor background = shot.pixelColor(shot.width() - 1, shot.height() - 1);

    const QImage large = over(background, QImage(":/images/" + image + "@2x.png"), 64);
    const QImage enlarged = over(background, QImage(":/images/" + image + ".png"), 64);
    QVERIFY2(largestDifference(drawn, large) <= 2,
             qPrintable(QString::number(largestDifference(drawn, large))));
    // The check above would not tell the two apart if they looked alike.
    QVERIFY(largestDifference(enlarged, large) > 32);
}

void TestHighDpi::windowIconInEverySize()
{
    MainWindow window;
    const QIcon icon = window.windowIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), (QList<QSize>{{32, 32}, {64, 64}, {128, 128}}));
    const QPixmap shown = icon.pixmap(32, 32);
    QCOMPARE(shown.size(), QSize(64, 64));
    QCOMPARE(shown.toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(":/images/zvbtool@2x.png").convertToFormat(QImage::Format_ARGB32));
}

void TestHighDpi::layoutFits_data()
{
    QTest::addColumn<QRect>("screen"); // the work area in device-independent pixels
    QTest::addColumn<int>("rows");     // that show at least
    // The test platform's own screen is 400 x 300 at this ratio, smaller than any real one.
    QTest::newRow("1600 x 1000") << QRect(0, 0, 800, 500) << 1;
    QTest::newRow("1920 x 1080, a panel on top") << QRect(0, 16, 960, 524) << 2;
    QTest::newRow("2560 x 1600") << QRect(0, 0, 1280, 800) << 8;
    QTest::newRow("3840 x 2160") << QRect(0, 0, 1920, 1080) << 14;
}

// A main window as the first start places it on such a screen: its menus are all on the bar,
// and its first device window shows rows, the play button and the description column.
void TestHighDpi::layoutFits()
{
    QFETCH(QRect, screen);
    QFETCH(int, rows);
    QVERIFY(workDir.isValid());
    const QString path = workDir.filePath("rows.zvb");
    QFile log(path);
    QVERIFY(log.open(QIODevice::WriteOnly));
    QVERIFY(log.write(Simulator::once({"--seed", "13", "--max-events", "100"})) > 1000);
    log.close();
    {
        QMainWindow placed;
        placed.setGeometry(MainWindow::firstRunGeometry(screen));
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue("geometry", placed.saveGeometry());
    }

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(window.size(), MainWindow::firstRunGeometry(screen).size());
    window.openLogFiles({path});

    // Folded menus hide behind a button of the bar.
    auto *bar = window.menuBar();
    for (QAction *menu : bar->actions()) {
        const QRect at = bar->actionGeometry(menu);
        QVERIFY2(!at.isEmpty() && bar->rect().contains(at), qPrintable(menu->text()));
    }
    auto *fold = bar->findChild<QToolButton *>(QStringLiteral("qt_menubar_ext_button"));
    QVERIFY(!fold || !fold->isVisible());

    auto *form = window.findChild<PacketsForm *>();
    QVERIFY(form);
    auto *table = form->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QWidget *view = window.findChild<QMdiArea *>()->viewport();
    auto inView = [view](QWidget *widget) {
        return widget->isVisible()
               && QRect(QPoint(0, 0), view->size())
                      .contains(QRect(widget->mapTo(view, QPoint(0, 0)), widget->size()));
    };
    QTRY_VERIFY(inView(form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))));
    QVERIFY(inView(table->viewport()));
    QVERIFY(table->rowCount() > 50);
    const int shown = table->viewport()->height() / table->rowHeight(0);
    QVERIFY2(shown >= rows, qPrintable(QString::number(shown)));
    // The columns before the description are wider than some of these windows: then the
    // table's own scroll bar, in view, reaches it.
    const int at = table->horizontalHeader()->sectionViewportPosition(PacketRow::DescriptionColumn);
    if (at >= table->viewport()->width() - 40)
        QVERIFY(inView(table->horizontalScrollBar()));
}

// The attributes have to be set before the application object exists, as in the program.
int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(resources);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    TestHighDpi test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_highdpi.moc"
