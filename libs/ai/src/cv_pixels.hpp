// Pixels of the image library as OpenCV matrices and back. Private to the library.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "corvane/image/image.hpp"

namespace corvane::ai {

// A read-only view of 8-bit pixels as an OpenCV matrix.
inline cv::Mat view_of(const image::Pixels& p) {
    const int type = p.channels == 1 ? CV_8UC1 : (p.channels == 3 ? CV_8UC3 : CV_8UC4);
    return cv::Mat(static_cast<int>(p.height), static_cast<int>(p.width), type,
                   const_cast<uint8_t*>(p.data.data()));
}

inline image::Pixels pixels_of(const cv::Mat& m) {
    image::Pixels p;
    p.width = static_cast<uint32_t>(m.cols);
    p.height = static_cast<uint32_t>(m.rows);
    p.channels = static_cast<uint32_t>(m.channels());
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    p.data.assign(dense.data, dense.data + dense.total() * dense.elemSize());
    return p;
}

inline cv::Mat grey_of(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

}  // namespace corvane::ai
