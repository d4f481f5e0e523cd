#include "foldericon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

namespace pq {

namespace {

// The picture in its own 18 x 18 units.
void drawFolder(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    const QColor outline(0x8a, 0x6a, 0x10);

    // Back of the folder with its tab.
    QPainterPath back;
    back.moveTo(1.5, 16.5);
    back.lineTo(1.5, 5.5);
    back.lineTo(2.5, 4.5);
    back.lineTo(6.5, 4.5);
    back.lineTo(7.5, 5.5);
    back.lineTo(13.5, 5.5);
    back.lineTo(13.5, 16.5);
    back.closeSubpath();
    p.setPen(QPen(outline, 1));
    p.setBrush(QColor(0xe8, 0xc0, 0x40));
    p.drawPath(back);

    // The front flap, swung open.
    QPainterPath front;
    front.moveTo(1.5, 16.5);
    front.lineTo(4.5, 9.5);
    front.lineTo(16.5, 9.5);
    front.lineTo(13.5, 16.5);
    front.closeSubpath();
    p.setBrush(QColor(0xff, 0xde, 0x6a));
    p.drawPath(front);

    // Small blue arrow coming out of the folder.
    QPainterPath arrow;
    arrow.moveTo(10.5, 6.0);
    arrow.cubicTo(11.5, 2.5, 14.0, 1.5, 16.0, 2.0);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x1f, 0x5f, 0xd0), 1.4));
    p.drawPath(arrow);
    QPolygonF head;
    head << QPointF(17.5, 2.2) << QPointF(14.6, 0.3) << QPointF(15.2, 4.2);
    p.setBrush(QColor(0x1f, 0x5f, 0xd0));
    p.setPen(Qt::NoPen);
    p.drawPolygon(head);
}

// Draws the picture at whatever size is asked, so a screen with two device pixels per
// pixel gets a 36 x 36 picture instead of an enlarged 18 x 18 one.
class FolderIconEngine : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = pixmap(rect.size() * dpr, mode, state);
        pm.setDevicePixelRatio(dpr);
        painter->drawPixmap(rect, pm);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        if (size.isEmpty())
            return pm;
        {
            QPainter p(&pm);
            p.scale(size.width() / 18.0, size.height() / 18.0);
            drawFolder(p);
        }
        if (mode != QIcon::Normal && qApp) {
            QStyleOption option;
            option.palette = QApplication::palette();
            return QApplication::style()->generatedIconPixmap(mode, pm, &option);
        }
        return pm;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new FolderIconEngine; }
    QString key() const override { return QStringLiteral("pq-open-folder"); }
};

} // namespace

QIcon openFolderIcon() {
    return QIcon(new FolderIconEngine);
}

} // namespace pq
