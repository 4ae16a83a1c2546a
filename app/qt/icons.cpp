#include "app/qt/icons.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

// The resource file lives in a static library: its initialiser must be called by name, and
// outside any namespace.
static void initIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace vazodizovo {

QPixmap symbolPixmap(std::string_view name, const QColor& colour, int size) {
    static const bool initialised = [] {
        initIconResources();
        return true;
    }();
    (void)initialised;
    QFile file(QStringLiteral(":/icons/") + QString::fromUtf8(name.data(), qsizetype(name.size())) +
               QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The drawings use black for the symbol and white for cut-outs; only the black is tinted.
    QByteArray svg = file.readAll();
    svg.replace("#000", colour.name(QColor::HexRgb).toUtf8());
    QSvgRenderer renderer(svg);
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

}  // namespace vazodizovo
