"""Make the images of the README's examples that are not the shipped captures.

    python3 examples/make_examples.py

- screens/: a 640 x 400 settings screen with a title-bar clock and a "Save"
  button, drawn with Pillow's built-in bitmap font so that the pixels do not
  depend on the fonts installed. In screens/candidate, button.png has a "Save"
  button of another colour and a clock a minute later; clock.png differs only
  in the clock.
- photos/photo.jpg: a small JPEG with camera EXIF tags.

The files are committed; this script is how they were made.
"""
import pathlib

from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).resolve().parent
BLUE, GREEN = (30, 110, 220), (30, 150, 120)


def screen(path, button, clock):
    font = ImageFont.load_default_imagefont()
    image = Image.new("RGB", (640, 400), (245, 245, 245))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, 639, 31], fill=(40, 60, 90))
    draw.text((12, 10), "Settings", fill=(255, 255, 255), font=font)
    draw.text((592, 10), clock, fill=(255, 255, 255), font=font)
    for i in range(6):
        draw.rectangle([24, 56 + i * 40, 616, 84 + i * 40], outline=(200, 200, 200), fill=(255, 255, 255))
        draw.text((36, 64 + i * 40), f"Option {i + 1}", fill=(30, 30, 30), font=font)
    draw.rectangle([556, 348, 615, 367], fill=button)
    draw.text((572, 351), "Save", fill=(255, 255, 255), font=font)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path, optimize=True)


def photo(path):
    image = Image.new("RGB", (320, 200))
    draw = ImageDraw.Draw(image)
    for y in range(200):
        draw.line([0, y, 319, y], fill=(90 + y // 4, 140 + y // 5, 210 - y // 3))
    draw.ellipse([210, 30, 270, 90], fill=(250, 220, 120))
    draw.polygon([(0, 200), (90, 110), (170, 170), (250, 100), (320, 160), (320, 200)], fill=(60, 90, 60))
    exif = Image.Exif()
    exif[0x010F] = "Quorvex example"  # Make
    exif[0x0110] = "Drawn camera"  # Model
    exif[0x0132] = "2026:01:02 03:04:05"  # DateTime
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path, quality=85, exif=exif)


def main():
    screen(HERE / "screens" / "baseline" / "button.png", BLUE, "09:41")
    screen(HERE / "screens" / "candidate" / "button.png", GREEN, "09:42")
    screen(HERE / "screens" / "baseline" / "clock.png", BLUE, "09:41")
    screen(HERE / "screens" / "candidate" / "clock.png", BLUE, "09:42")
    photo(HERE / "photos" / "photo.jpg")


if __name__ == "__main__":
    main()
