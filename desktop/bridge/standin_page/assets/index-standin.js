import("/assets/render-standin.js");
