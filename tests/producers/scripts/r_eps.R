# Draws one small image with R's graphics and writes it as EPS or PS.
#
# Usage: Rscript r_eps.R KIND DEVICE OUTPUT
# KIND: rgb or grey (a raster drawn by rasterImage), image (image() with
# useRaster), palette (a raster of 16 colours), vector (a scatter plot with
# axes and text, no image). DEVICE: postscript (R's own
# driver), postscript-gray or postscript-cmyk (its grey and CMYK colour
# models) or cairo (cairo_ps).
args <- commandArgs(trailingOnly = TRUE)
kind <- args[1]
device <- args[2]
output <- args[3]
w <- 13
h <- 7
x <- rep(0:(w - 1), times = h)
y <- rep(0:(h - 1), each = w)
if (kind == "grey") {
  v <- round((0:(w * h - 1)) * 255 / (w * h - 1))
  colours <- rgb(v, v, v, maxColorValue = 255)
} else if (kind == "palette") {
  r <- ((0:15) * 53 + 20) %% 256
  g <- ((0:15) * 97 + 5) %% 256
  b <- (255 - (0:15) * 16) %% 256
  colours <- rgb(r, g, b, maxColorValue = 255)[((x %/% 3) + y * 5) %% 16 + 1]
} else {
  colours <- rgb((x * 19 + 7) %% 256, (y * 37 + 11) %% 256, (x * 5 + y * 61 + 90) %% 256, maxColorValue = 255)
}
picture <- as.raster(matrix(colours, nrow = h, ncol = w, byrow = TRUE))
if (device == "cairo") {
  cairo_ps(output, width = 2, height = 1.2, onefile = FALSE)
} else {
  model <- switch(device, "postscript-gray" = "gray", "postscript-cmyk" = "cmyk", "srgb")
  postscript(output, width = 2, height = 1.2, horizontal = FALSE, onefile = FALSE, paper = "special",
             colormodel = model)
}
par(mar = c(0, 0, 0, 0))
if (kind == "vector") {
  par(mar = c(2, 2, 1, 1))
  plot(1:10, main = "no image")
} else if (kind == "image") {
  z <- matrix((0:(w * h - 1)) %% 16, nrow = w, ncol = h)
  image(z, useRaster = TRUE, col = gray((0:15) / 15), axes = FALSE)
} else {
  plot.new()
  rasterImage(picture, 0, 0, 1, 1, interpolate = FALSE)
}
invisible(dev.off())
