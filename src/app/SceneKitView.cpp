/*
 * Draws the tracked head in an OpenGL view. HeadPoseToScene turns a tracker pose into an
 * axis-angle rotation and a scaled position in scene axes. LoadHeadModel reads an XML scene file
 * into two nodes, a point cloud and a face mesh, and computes normals for both. The view keeps
 * pose and colour under a mutex, so setDataHT can be called from any thread; it then queues a
 * repaint on the main queue. initializeGL compiles both programs and uploads the buffers once, and
 * each paintGL draws the backdrop, then the head, then keeps the frame in m_lastFrame.
 */
#include "SceneKitView.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QSurfaceFormat>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>

#include "CustomImages.h"
#include "Palette.h"
#include <QPainter>
#include "dispatch.h"

namespace dispatch = kelto::host::dispatch;

// ------------------------------------------------------------------ pose

SceneHeadPose HeadPoseToScene(const HeadTrackingData_t& pose) {
  SceneHeadPose out;
  // data[1] is read as the quaternion's scalar part; clamping keeps acos defined when rounding
  // pushes it past plus or minus one.
  const float w = std::clamp(pose.data[1], -1.0f, 1.0f);
  const float half = std::acos(w);
  out.angle = 2.0f * half;
  // s is sin(angle/2). For example, w = 0.7071 gives an angle of about 1.571 rad (90 degrees) and
  // s = 0.7071, so a vector part of (0, 0.7071, 0) becomes the axis (0, 1, 0). At w = 1, s is 0
  // and the axis stays zero, which drawHead treats as no rotation.
  const float s = std::sqrt(1.0f - w * w);
  QVector3D axis(0, 0, 0);
  if (s != 0.0f) axis = QVector3D(pose.data[2] / s, pose.data[3] / s, pose.data[4] / s);
  // Maps tracker axes to scene axes: scene x is tracker x, scene y is minus tracker z, and scene z
  // is minus tracker y.
  out.axis = QVector3D(axis.x(), -axis.z(), -axis.y());
  // Position is x = -25 * data[5], y = -25 * data[7], z = 25 * data[6]. For example, data[5..7] =
  // (0.1, 0, 0.2) gives (-2.5, -5, 0).
  out.position = QVector3D(-25.0f * pose.data[5], -25.0f * pose.data[7], 25.0f * pose.data[6]);
  return out;
}

// ------------------------------------------------------------------ model

namespace {

struct Geometry {
  std::vector<float> positions;
  std::vector<unsigned> triangles;
};

// Splits on spaces and skips empty runs. A token that is not a finite number becomes 0 instead of
// being dropped, so value positions stay aligned.
std::vector<float> floats(const QString& text) {
  std::vector<float> out;
  for (const QStringView part : QStringView(text).split(u' ', Qt::SkipEmptyParts)) {
    bool ok = false;
    const float v = part.toFloat(&ok);
    out.push_back(ok && std::isfinite(v) ? v : 0.0f);
  }
  return out;
}

// Adds each triangle's unnormalised cross product to its three vertices, so larger triangles weigh
// more, then normalises the sums. A triangle that names an out-of-range vertex is skipped.
void computeNormals(HeadModelNode& node) {
  node.normals.assign(node.positions.size(), 0.0f);
  const std::size_t vertices = node.positions.size() / 3;
  auto at = [&](unsigned i) {
    return QVector3D(node.positions[3 * i], node.positions[3 * i + 1], node.positions[3 * i + 2]);
  };
  for (std::size_t t = 0; t + 2 < node.triangles.size(); t += 3) {
    const unsigned a = node.triangles[t], b = node.triangles[t + 1], c = node.triangles[t + 2];
    if (a >= vertices || b >= vertices || c >= vertices) continue;
    const QVector3D n = QVector3D::crossProduct(at(b) - at(a), at(c) - at(a));
    for (unsigned i : {a, b, c})
      for (int k = 0; k < 3; ++k) node.normals[3 * i + static_cast<unsigned>(k)] += n[k];
  }
  for (std::size_t i = 0; i < vertices; ++i) {
    QVector3D n(node.normals[3 * i], node.normals[3 * i + 1], node.normals[3 * i + 2]);
    // A vertex that belongs to no triangle, as in the point cloud, takes its own position as its
    // normal.
    if (n.isNull()) n = at(static_cast<unsigned>(i));  // points: outward from the centre
    n.normalize();
    for (int k = 0; k < 3; ++k) node.normals[3 * i + static_cast<std::size_t>(k)] = n[k];
  }
}

}  // namespace

HeadModel LoadHeadModel(const QString& path) {
  HeadModel model;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return model;
  QXmlStreamReader xml(&file);
  // A node names its geometry through a "#id" url, so node names map to geometry ids, and ids map
  // to the data.
  QHash<QString, Geometry> geometries;
  QHash<QString, QString> nodeGeometry;  // node name -> geometry id
  QString geometryId, nodeName;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    const auto name = xml.name();
    if (name == QLatin1String("geometry")) {
      geometryId = xml.attributes().value(QLatin1String("id")).toString();
    } else if (name == QLatin1String("float_array") && !geometryId.isEmpty()) {
      // float_array and p elements belong to the geometry element opened most recently. A later
      // float_array for the same id replaces the positions.
      geometries[geometryId].positions = floats(xml.readElementText());
    } else if (name == QLatin1String("p") && !geometryId.isEmpty()) {
      for (float v : floats(xml.readElementText()))
        geometries[geometryId].triangles.push_back(v >= 0.0f ? static_cast<unsigned>(v) : 0u);
    } else if (name == QLatin1String("points")) {
      // A points element drops the indices gathered so far for the current geometry id.
      geometries[geometryId].triangles.clear();
    } else if (name == QLatin1String("node")) {
      nodeName = xml.attributes().value(QLatin1String("name")).toString();
    } else if (name == QLatin1String("instance_geometry") && !nodeName.isEmpty()) {
      // mid(1) removes the leading '#' from the url, which leaves the geometry id.
      nodeGeometry[nodeName] = xml.attributes().value(QLatin1String("url")).toString().mid(1);
    }
  }
  // A malformed file gives a model with loaded false and neither node found.
  if (xml.hasError()) return model;
  model.loaded = true;
  auto fill = [&](HeadModelNode& node, const QString& nodeNameWanted, bool isPoints) {
    const auto it = nodeGeometry.constFind(nodeNameWanted);
    if (it == nodeGeometry.constEnd() || !geometries.contains(*it)) return;
    const Geometry& g = geometries[*it];
    node.positions = g.positions;
    // Trailing values are cut so that only whole vertices remain: 10 floats keep 9, which is 3
    // vertices. The indices below are cut to whole triangles the same way, so 8 keep 6.
    node.positions.resize(node.positions.size() / 3 * 3);
    // The dots node takes no indices, so it is drawn as points.
    if (!isPoints) node.triangles = g.triangles;
    node.triangles.resize(node.triangles.size() / 3 * 3);
    computeNormals(node);
    // A node counts as found only when it has at least one vertex.
    node.found = !node.positions.empty();
  };
  fill(model.dots, QStringLiteral("Dots"), true);
  fill(model.faceTextures, QStringLiteral("FaceTextures"), false);
  return model;
}

// ------------------------------------------------------------------ view

SceneKitView::SceneKitView(const QRect& frame, QWidget* parent)
    : QOpenGLWidget(parent), m_self(std::make_shared<SceneKitView*>(this)) {
  setGeometry(frame);
  // Smooth edges: the head's outline against the background is drawn with
  // several samples a pixel.
  QSurfaceFormat surface = format();
  surface.setSamples(kSamples);
  setFormat(surface);
  m_bIsLoaded = false;
  m_trackingColor = additionalColors::trackingColor();
  m_noTrackingColor = additionalColors::grayColor();
  // When this file exists, drawHead logs a frame count every 60 frames.
  m_showStatistics = QFileInfo::exists(QStringLiteral("/tmp/showJkStatistics"));

  m_model = LoadHeadModel(QLatin1String(kModelPath));
  if (!m_model.loaded) qWarning() << "Head Object Not Loaded";
  if (m_model.loaded && !m_model.dots.found) qWarning() << "Dots Not loaded";
  if (m_model.loaded && !m_model.faceTextures.found) qWarning() << "Texture Not loaded";
  // The head starts in the not-tracking colour until setDataHT reports success.
  m_color = m_noTrackingColor;
  m_bIsLoaded = true;
}

bool SceneKitView::canDraw() {
  // Evaluated once per process, so the first call decides the answer for every view.
  static const bool drawable = [] {
    // Qt puts OpenGL views into windows only on the platforms that show them
    // on a display server; the offscreen one refuses them even where it
    // could make a context (a DISPLAY with GLX at hand).
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) return false;
    QOpenGLContext context;
    return context.create();
  }();
  return drawable;
}

SceneKitView::~SceneKitView() {
  *m_self = nullptr;
  // GL objects exist only after a complete initializeGL, and they are freed with the view's
  // context made current.
  if (m_glReady) {
    makeCurrent();
    for (QOpenGLBuffer* b : {&m_facePositions, &m_faceNormals, &m_dotPositions, &m_dotNormals, &m_faceIndices})
      b->destroy();
    m_backdropTexture.reset();
    m_resolved.reset();
    doneCurrent();
  }
}

void SceneKitView::setDataHT(const HeadTrackingData_t& pose, bool success) {
  const SceneHeadPose scene = HeadPoseToScene(pose);
  {
    std::lock_guard lock(m_lock);
    m_pose = scene;
    // The success flag alone picks the colour: the tracking colour when true, the grey otherwise.
    m_color = success ? m_trackingColor : m_noTrackingColor;
  }
  // Drawing belongs to the main thread, whichever thread brought the pose.
  dispatch::mainQueue().async([self = m_self] {
    if (SceneKitView* v = *self) v->update();
  });
}

void SceneKitView::setNoTrackingMode() {
  // m_bIsLoaded becomes true only at the end of the constructor; before that, the call retries one
  // second later on the main queue.
  if (!m_bIsLoaded) {
    dispatch::mainQueue().after(std::chrono::seconds(1), [self = m_self] {
      if (SceneKitView* v = *self) v->setNoTrackingMode();
    });
    return;
  }
  setNoTrackingModeNow();
}

void SceneKitView::setNoTrackingModeNow() {
  {
    std::lock_guard lock(m_lock);
    m_color = m_noTrackingColor;
  }
  update();
}

void SceneKitView::setBackdrop(const QString& image, const QRect& area) {
  m_backdropImage = image;
  m_backdropArea = area;
  update();
}

// Copies the colour under the lock, since setDataHT may write it from another thread.
QColor SceneKitView::currentColor() const {
  std::lock_guard lock(m_lock);
  return m_color;
}

SceneHeadPose SceneKitView::currentPose() const {
  std::lock_guard lock(m_lock);
  return m_pose;
}

namespace {

const char* const kVertexShader = R"(
attribute highp vec3 position;
attribute highp vec3 normal;
uniform highp mat4 mvp;
uniform highp mat3 normalMatrix;
uniform mediump float pointSize;
uniform mediump float unlit;
varying mediump float light;
void main() {
  gl_Position = mvp * vec4(position, 1.0);
  gl_PointSize = pointSize;
  // A key light from the viewer's upper left and a weaker fill from the
  // right: a turned head shows one lit and one dark side.
  vec3 n = normalize(normalMatrix * normal);
  float key = max(dot(n, normalize(vec3(-0.55, 0.65, 0.5))), 0.0);
  float fill = max(dot(n, normalize(vec3(0.7, 0.3, -0.1))), 0.0);
  light = unlit > 0.5 ? 1.0 : 0.18 + 0.95 * key + 0.25 * fill;
}
)";

const char* const kFragmentShader = R"(
uniform mediump vec4 color;
varying mediump float light;
void main() {
  gl_FragColor = vec4(color.rgb * light, color.a);
}
)";

const char* const kBackdropVertexShader = R"(
attribute highp vec2 corner;
varying highp vec2 texel;
void main() {
  texel = corner * 0.5 + 0.5;
  gl_Position = vec4(corner, 0.0, 1.0);
}
)";

const char* const kBackdropFragmentShader = R"(
uniform sampler2D picture;
varying highp vec2 texel;
void main() {
  gl_FragColor = texture2D(picture, texel);
}
)";

}  // namespace

// Buffer sizes are the byte counts of the float arrays, which are empty when a node was not found.
void SceneKitView::upload(const HeadModelNode& node, QOpenGLBuffer& positions, QOpenGLBuffer& normals) {
  positions.create();
  positions.bind();
  positions.allocate(node.positions.data(), static_cast<int>(node.positions.size() * sizeof(float)));
  normals.create();
  normals.bind();
  normals.allocate(node.normals.data(), static_cast<int>(node.normals.size() * sizeof(float)));
}

void SceneKitView::initializeGL() {
  initializeOpenGLFunctions();
  if (!m_program.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) ||
      !m_program.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader)) {
    qWarning().noquote() << "head view shaders:" << m_program.log();
    return;
  }
  m_program.bindAttributeLocation("position", 0);
  m_program.bindAttributeLocation("normal", 1);
  if (!m_program.link()) {
    qWarning().noquote() << "head view shaders:" << m_program.log();
    return;
  }
  upload(m_model.faceTextures, m_facePositions, m_faceNormals);
  upload(m_model.dots, m_dotPositions, m_dotNormals);
  if (!m_backdropProgram.addShaderFromSourceCode(QOpenGLShader::Vertex, kBackdropVertexShader) ||
      !m_backdropProgram.addShaderFromSourceCode(QOpenGLShader::Fragment, kBackdropFragmentShader)) {
    qWarning().noquote() << "head view shaders:" << m_backdropProgram.log();
    return;
  }
  m_backdropProgram.bindAttributeLocation("corner", 0);
  if (!m_backdropProgram.link()) {
    qWarning().noquote() << "head view shaders:" << m_backdropProgram.log();
    return;
  }
  m_faceIndices.create();
  m_faceIndices.bind();
  // The index buffer holds unsigned ints, matching GL_UNSIGNED_INT in drawHead.
  m_faceIndices.allocate(m_model.faceTextures.triangles.data(),
                         static_cast<int>(m_model.faceTextures.triangles.size() * sizeof(unsigned)));
  m_glReady = true;
}

QImage SceneKitView::backdropPicture(const QSize& pixels, qreal ratio) const {
  // The part of the main view's background the head stands on, drawn by
  // the raster engine.
  QImage picture(pixels, QImage::Format_RGBA8888_Premultiplied);
  picture.setDevicePixelRatio(ratio);
  picture.fill(additionalColors::backgroundColor());
  if (!m_backdropImage.isEmpty()) {
    QPainter painter(&picture);
    CustomImages::draw(painter, m_backdropImage,
                       QRectF(-m_backdropArea.x(), -m_backdropArea.y(), parentWidget() ? parentWidget()->width() : 607,
                              parentWidget() ? parentWidget()->height() : 446));
  }
  return picture;
}

void SceneKitView::drawBackdrop(const QSize& pixels, qreal ratio) {
  // The background is a texture on a quad over the whole view, drawn with
  // this view's own OpenGL calls only: painting on an OpenGL view through a
  // painter loses its output after the main view was rendered into a
  // picture (the blurred backdrops of the settings panel and the first-run
  // message).
  const QString key = m_backdropImage + QLatin1Char('|') + QString::number(m_backdropArea.x()) + QLatin1Char(',') +
                      QString::number(m_backdropArea.y()) + QLatin1Char('|') + QString::number(pixels.width()) +
                      QLatin1Char('x') + QString::number(pixels.height());
  if (!m_backdropTexture || key != m_backdropKey) {
    // The picture is flipped vertically because texture rows start at the bottom while QImage rows
    // start at the top.
    m_backdropTexture = std::make_unique<QOpenGLTexture>(backdropPicture(pixels, ratio).mirrored(false, true));
    m_backdropTexture->setMinificationFilter(QOpenGLTexture::Linear);
    m_backdropTexture->setMagnificationFilter(QOpenGLTexture::Linear);
    m_backdropKey = key;
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  m_backdropProgram.bind();
  m_backdropTexture->bind(0);
  m_backdropProgram.setUniformValue("picture", 0);
  // Four clip-space corners drawn as a strip cover the whole viewport; the vertex shader maps them
  // to texture coordinates from 0 to 1.
  static const float corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  m_backdropProgram.enableAttributeArray(0);
  m_backdropProgram.setAttributeArray(0, GL_FLOAT, corners, 2);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  m_backdropProgram.disableAttributeArray(0);
  m_backdropTexture->release(0);
  m_backdropProgram.release();
}

void SceneKitView::paintGL() {
  const qreal ratio = devicePixelRatioF();
  // Drawing uses device pixels: a 300 x 200 view at ratio 2 renders 600 x 400.
  const QSize pixels(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
  glViewport(0, 0, pixels.width(), pixels.height());
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (!m_glReady) return;
  drawBackdrop(pixels, ratio);
  drawHead();
  GLint samples = 0;
  // The sample count of the current framebuffer tells keepFrame whether the frame has to be
  // resolved first.
  glGetIntegerv(GL_SAMPLES, &samples);
  m_samples = samples;
  // Keep the frame for the views that show a blurred picture of what lies
  // under them, so that they never ask this view to render for them.
  if (pixels.width() > 0 && pixels.height() > 0) keepFrame(pixels, ratio);
}

void SceneKitView::keepFrame(const QSize& pixels, qreal ratio) {
  // A multisampled frame cannot be read directly: it is resolved into a
  // plain one first.
  const bool resolve = m_samples > 0;
  if (resolve) {
    // Without framebuffer blit, a multisampled frame is not read, and m_lastFrame keeps its
    // previous picture.
    if (!QOpenGLFramebufferObject::hasOpenGLFramebufferBlit()) return;
    // The resolve target is reallocated only when the pixel size changes.
    if (!m_resolved || m_resolved->size() != pixels) m_resolved = std::make_unique<QOpenGLFramebufferObject>(pixels);
    const QRect all(QPoint(0, 0), pixels);
    QOpenGLFramebufferObject::blitFramebuffer(m_resolved.get(), all, nullptr, all);
    m_resolved->bind();
  }
  QImage frame(pixels, QImage::Format_RGBA8888_Premultiplied);
  // Rows arrive bottom first; the mirror below puts the top row first.
  glReadPixels(0, 0, pixels.width(), pixels.height(), GL_RGBA, GL_UNSIGNED_BYTE, frame.bits());
  // Reading left the resolve target bound, so the view's own framebuffer is bound again.
  if (resolve) glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
  m_lastFrame = std::move(frame).mirrored(false, true);
  m_lastFrame.setDevicePixelRatio(ratio);
}

void SceneKitView::drawHead() {
  SceneHeadPose pose;
  QColor color;
  {
    std::lock_guard lock(m_lock);
    pose = m_pose;
    color = m_color;
  }
  QMatrix4x4 projection;
  // Uses a 60-degree vertical field with the view's aspect ratio, with height guarded against
  // zero. The near plane at 1 and far plane at 200 bracket the camera's 60-unit distance.
  projection.perspective(60.0f, static_cast<float>(width()) / static_cast<float>(std::max(1, height())), 1.0f, 200.0f);
  QMatrix4x4 view;
  // The camera sits 60 units along +y and looks at the origin with +z up, so scene z is up on
  // screen.
  view.lookAt(QVector3D(0, 60, 0), QVector3D(0, 0, 0), QVector3D(0, 0, 1));
  QMatrix4x4 modelMatrix;
  // Applied to a vertex in reverse order: the model is scaled, then rotated about its own origin,
  // then moved to the pose position.
  modelMatrix.translate(pose.position);
  if (!pose.axis.isNull() && pose.angle != 0.0f)
    modelMatrix.rotate(pose.angle * 57.29577951f, pose.axis);
  modelMatrix.scale(kNodeScale);

  glEnable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(0x8642);  // GL_PROGRAM_POINT_SIZE: the shader sizes the dots
  m_program.bind();
  m_program.setUniformValue("mvp", projection * view * modelMatrix);
  m_program.setUniformValue("normalMatrix", modelMatrix.normalMatrix());

  auto bindNode = [&](QOpenGLBuffer& positions, QOpenGLBuffer& normals) {
    positions.bind();
    m_program.enableAttributeArray(0);
    m_program.setAttributeBuffer(0, GL_FLOAT, 0, 3);
    // When the normal buffer is empty, a constant attribute value stands in, so the shader still
    // gets a normal.
    if (normals.size() > 0) {
      normals.bind();
      m_program.enableAttributeArray(1);
      m_program.setAttributeBuffer(1, GL_FLOAT, 0, 3);
    } else {
      // A point cloud has no normals (and is drawn unlit).
      m_program.disableAttributeArray(1);
      m_program.setAttributeValue(1, QVector3D(0.0f, 1.0f, 0.0f));
    }
  };
  if (m_model.faceTextures.found) {
    // Only the near side of the half-transparent face, as a surface shows.
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CW);  // the model winds its outer faces clockwise
    glCullFace(GL_BACK);
    bindNode(m_facePositions, m_faceNormals);
    // The face colour takes kFaceOpacity as alpha and is blended over the backdrop; the depth test
    // keeps the nearer triangles.
    m_program.setUniformValue("color", QVector4D(color.redF(), color.greenF(), color.blueF(), kFaceOpacity));
    m_program.setUniformValue("pointSize", 1.0f);
    m_program.setUniformValue("unlit", 0.0f);
    m_faceIndices.bind();
    // The count is every index, which the load step trimmed to whole triangles.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(m_model.faceTextures.triangles.size()), GL_UNSIGNED_INT,
                   nullptr);
    glDisable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
  }
  if (m_model.dots.found) {
    bindNode(m_dotPositions, m_dotNormals);
    m_program.setUniformValue("color", QVector4D(color.redF(), color.greenF(), color.blueF(), 1.0f));
    // Dots are 3 pixels wide and unlit, so they show the full colour.
    m_program.setUniformValue("pointSize", 3.0f);
    m_program.setUniformValue("unlit", 1.0f);
    // The vertex count is the float count divided by three.
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(m_model.dots.positions.size() / 3));
  }
  // Attributes, buffers, depth test and point sizing are turned off, so the next frame's backdrop
  // pass starts from the same state.
  m_program.disableAttributeArray(0);
  m_program.disableAttributeArray(1);
  m_program.release();
  QOpenGLBuffer::release(QOpenGLBuffer::VertexBuffer);
  QOpenGLBuffer::release(QOpenGLBuffer::IndexBuffer);
  glDisable(GL_DEPTH_TEST);
  glDisable(0x8642);
  // Frames are counted only when statistics are on, and every 60th frame is logged.
  if (m_showStatistics && ++m_frames % 60 == 0) qInfo() << "head view frames:" << m_frames;
}
